// A reader of text files stored plain or RC2-encrypted, in 512-byte blocks.
#pragma once

#include <cstdint>

#include "params/fileio.h"

class EncryptedFileIO {
 public:
  explicit EncryptedFileIO(const char* passPhrase);
  virtual ~EncryptedFileIO();
  virtual int Open(const char* fileName) = 0;
  virtual void Close();

  EncryptedFileIO(const EncryptedFileIO&) = delete;
  EncryptedFileIO& operator=(const EncryptedFileIO&) = delete;

 protected:
  int initCrypt(const char* passPhrase);

  qxfile::Handle file_;
  unsigned char block_[640];
  qxcrypt::Handles crypt_;
};

class EncryptedFileReader : public EncryptedFileIO {
 public:
  explicit EncryptedFileReader(const char* passPhrase);
  int Open(const char* fileName) override;
  int Read(void* buffer, uint32_t count, int32_t* endOfFile);
  int ReadLine(char* line, uint32_t size, int32_t* endOfFile);
  bool encrypted() const { return encrypted_ != 0; }

 private:
  int checkEncrypted();
  int checkEOF();
  int readFromFile();

  uint32_t readPos_ = 0;
  uint32_t bytesLeft_ = 0;
  int32_t eof_ = 1;
  int32_t encrypted_ = 0;
  uint32_t taken_ = 0;  // bytes read since the start of the file
};

// The pass phrase of parameter files: the setting QX_PARAM_PASSPHRASE when
// it is set and at least four bytes long, otherwise the built-in default.
const char* ParameterPassPhrase();
