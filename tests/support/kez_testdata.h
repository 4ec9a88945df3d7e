// The standard test vectors of the tests that read them (kez_add_test ... TESTDATA).
//
// A missing vector never turns into an empty input: the test program stops at once
// with one line naming the missing path. The folder itself is checked before any
// test runs, so that line comes first.
#ifndef KEZ_TESTDATA_H
#define KEZ_TESTDATA_H

#include <string>

// KEZ_TESTDATA_DIR from the environment, else the folder the build was configured with.
const std::string &kezTestdataDir();
// The path of rel inside the folder, once it exists (file or folder).
std::string kezTestdata(const std::string &rel);
// The whole file at path (one found through kezTestdata, or listed in its folder).
std::string kezReadFile(const std::string &path);
// The whole file rel of the folder.
std::string kezReadTestdata(const std::string &rel);

#endif
