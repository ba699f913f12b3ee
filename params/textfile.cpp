#include "params/textfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/qxerror.h"
#include "common/qxreports.h"

namespace {
constexpr uint32_t kBlock = 512;
}

const char* ParameterPassPhrase() {
  const char* v = std::getenv("QX_PARAM_PASSPHRASE");
  if (v && std::strlen(v) >= 4) return v;
  // The key is made from the first four bytes: a shorter setting cannot be
  // the one a file was made with. Said, not passed over.
  if (v && *v)
    qx::report(qxmsg::kPassphraseTooShort);
  return "pel-nodra";
}

TextFileIO::TextFileIO(const char* passPhrase) : file_(qxfile::invalid()), passPhrase_(passPhrase) {
  std::memset(block_, 0, sizeof block_);
}

TextFileIO::~TextFileIO() {
  TextFileIO::Close();
  qxcrypt::release(&key_);
}

void TextFileIO::Close() {
  if (file_ != qxfile::invalid()) {
    qxfile::close(file_);
    file_ = qxfile::invalid();
  }
}

int TextFileIO::InitCrypt(const char* passPhrase) {
  keyTried_ = true;
  if (!qxcrypt::makeKey(passPhrase, &key_)) {
    qx::reportSystemError(qxmsg::kCryptInit);
    return 0;
  }
  return 1;
}

TextFileReader::TextFileReader(const char* passPhrase) : TextFileIO(passPhrase) {}

int TextFileReader::Open(const char* fileName) {
  file_ = qxfile::openRead(fileName);
  if (file_ == qxfile::invalid()) {
    qx::reportSystemError(qxmsg::kFileOpen);
    return 0;
  }
  readPos_ = 0;
  bytesLeft_ = 0;
  eof_ = 0;
  taken_ = 0;
  if (!CheckEncrypted()) {
    Close();
    return 0;
  }
  return 1;
}

int TextFileReader::CheckEncrypted() {
  encrypted_ = 0;
  uint32_t n = 0;
  if (!qxfile::rewind(file_) || !qxfile::read(file_, block_, kBlock, &n)) {
    qx::reportSystemError(qxmsg::kFileCheckEncrypted);
    return 0;
  }
  // A plain parameter file is 7-bit text, while RC2 output has the top bit
  // set in about every second byte: one such byte in the first block marks
  // the file as encrypted (an encrypted block without one has a chance of
  // 2^-510). The first block is what the reader reads anyway. Bytes 0 and 1
  // are not looked at, as the files' producer defined the test; a file of
  // two bytes or fewer is therefore plain.
  constexpr uint32_t kFirstExamined = 2;
  constexpr uint8_t kTopBit = 0x80;
  for (uint32_t i = kFirstExamined; i < n; ++i) {
    if (block_[i] & kTopBit) {
      encrypted_ = 1;
      break;
    }
  }
  if (!qxfile::rewind(file_)) {
    qx::reportSystemError(qxmsg::kFileCheckEncrypted);
    return 0;
  }
  // Made once, for the reader's first encrypted file. Should it fail, that is
  // reported here and the reads fail as they would with no key.
  if (encrypted_ && !keyTried_) {
    InitCrypt(passPhrase_.c_str());
  }
  return 1;
}

int TextFileReader::CheckEOF() {
  uint32_t pos = 0, size = 0;
  if (!qxfile::position(file_, &pos) || !qxfile::size(file_, &size)) {
    qx::reportSystemError(qxmsg::kFileCheckEof);
    return 0;
  }
  // A file that grew past the limit after it was opened ends at the limit.
  eof_ = pos == size || taken_ >= qxfile::kMaxFileSize ? 1 : 0;
  return 1;
}

int TextFileReader::ReadFromFile() {
  uint32_t n = 0;
  const uint32_t want = std::min(kBlock, qxfile::kMaxFileSize - taken_);
  if (want > 0 && !qxfile::read(file_, block_, want, &n)) {
    qx::reportSystemError(qxmsg::kFileRead);
    return 0;
  }
  taken_ += n;
  if (n == 0) {
    eof_ = 1;
    return 1;
  }
  if (!CheckEOF()) return 0;
  if (encrypted_ && !qxcrypt::decrypt(&key_, eof_ != 0, block_, &n)) {
    qx::reportSystemError(qxmsg::kFileRead);
    return 0;
  }
  readPos_ = 0;
  bytesLeft_ = n;
  return 1;
}

int TextFileReader::Read(void* buffer, uint32_t count, int32_t* endOfFile) {
  auto* dest = static_cast<unsigned char*>(buffer);
  *endOfFile = 0;
  while (count > 0) {
    if (bytesLeft_ > 0) {
      *dest++ = block_[readPos_++];
      --count;
      --bytesLeft_;
    } else {
      if (!ReadFromFile()) return 0;
      *dest = 0;
    }
    if (bytesLeft_ == 0 && eof_) {
      *endOfFile = 1;
      return 1;
    }
  }
  return 1;
}

int TextFileReader::ReadLine(char* line, uint32_t size, int32_t* endOfFile) {
  if (size <= 1) {
    if (size == 1) line[0] = 0;
    return 1;
  }
  uint32_t stored = 0;
  do {
    unsigned char c = 0;
    if (!Read(&c, 1, endOfFile)) return 0;
    if (c == 0) continue;
    if (c == '\n') break;
    line[stored++] = c == '\r' ? 0 : static_cast<char>(c);
  } while (*endOfFile == 0 && stored < size - 1);
  line[stored] = 0;
  return 1;
}
