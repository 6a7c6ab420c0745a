// The test binary's main: with "--child=NAME" it runs that scenario in this fresh process
// (the tests of paths that end the process start it so), otherwise the tests.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    return tarvo::testing::run_registered_scenario(argv[1] + 8, std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
