// A store of key=value parameters read from a plain or encrypted file, in
// three tables chosen by the value's first character.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ParameterFile {
 public:
  ParameterFile() = default;
  // 1 when the file was opened (whatever its lines held), 0 otherwise.
  // Adds entries; never replaces one.
  int Load(const char* fileName);
  int GetInt(const char* key, int32_t* out) const;

  const std::map<std::string, int32_t>& ints() const { return ints_; }
  const std::map<std::string, double>& reals() const { return reals_; }
  const std::map<std::string, std::string>& texts() const { return texts_; }

  // Parses one line's text into the tables (a line without '=' or a
  // comment is skipped).
  void ParseLine(const char* text);

 private:
  std::map<std::string, int32_t> ints_;
  std::map<std::string, double> reals_;
  std::map<std::string, std::string> texts_;
};
