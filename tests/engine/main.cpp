/*
 * Runs the engine tests after registering the environment that installs the loopback graph.
 */
#include <gtest/gtest.h>

#include "engine_test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new velmora::testing::EngineEnvironment);
    return RUN_ALL_TESTS();
}
