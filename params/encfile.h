// The reader's old names, kept until tools/monitor/paraminfo.cpp and the
// params unit tests use params/textfile.h; then this header goes.
#pragma once

#include "params/textfile.h"

using EncryptedFileIO = TextFileIO;
using EncryptedFileReader = TextFileReader;
