// A reader of text files stored plain or RC2-encrypted, in 512-byte blocks:
// it tells the two apart by their first block and delivers the plain text.
#pragma once

#include <cstdint>
#include <string>

#include "params/crypto.h"
#include "params/fileio.h"

// Owns the file and the key; the reports name it EncFileIO. The key is made
// when the first encrypted file is met: making it loads the cipher's
// provider, megabytes that a plain file or none never needs.
class TextFileIO {
 public:
  explicit TextFileIO(const char* passPhrase);
  virtual ~TextFileIO();
  virtual int Open(const char* fileName) = 0;
  virtual void Close();

  TextFileIO(const TextFileIO&) = delete;
  TextFileIO& operator=(const TextFileIO&) = delete;

 protected:
  int InitCrypt(const char* passPhrase);

  qxfile::Handle file_;
  unsigned char block_[640];
  qxcrypt::Key key_;
  std::string passPhrase_;  // the key's, made from it when needed
  bool keyTried_ = false;
};

// The reports name it EncFRead.
class TextFileReader : public TextFileIO {
 public:
  explicit TextFileReader(const char* passPhrase);
  int Open(const char* fileName) override;
  int Read(void* buffer, uint32_t count, int32_t* endOfFile);
  int ReadLine(char* line, uint32_t size, int32_t* endOfFile);
  bool encrypted() const { return encrypted_ != 0; }

 private:
  int CheckEncrypted();
  int CheckEOF();
  int ReadFromFile();

  uint32_t readPos_ = 0;
  uint32_t bytesLeft_ = 0;
  int32_t eof_ = 1;
  int32_t encrypted_ = 0;
  uint32_t taken_ = 0;  // bytes read since the start of the file
};

// The pass phrase of parameter files: the setting QX_PARAM_PASSPHRASE when
// it is set and at least four bytes long, otherwise the built-in default.
const char* ParameterPassPhrase();
