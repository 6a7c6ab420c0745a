// The recording that the process tests replay, made once for all of them.
#pragma once

#include <string>

namespace tarvo::testing {

// The synthetic recording of make_synthetic_recording (its frame_%03d.png pictures and
// truth.txt) shared by the process tests. Under CTest it is made once per run by the fixture
// named in TARVO_TEST_RECORDING; a test binary started by hand makes its own and removes it
// when it ends.
const std::string& shared_recording_directory();

}  // namespace tarvo::testing
