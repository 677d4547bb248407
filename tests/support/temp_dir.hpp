// A fresh directory under /tmp, removed with its contents on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dns::test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to the file `name` inside the directory; returns its path.
  std::string writeFile(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace dns::test
