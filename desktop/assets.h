// The web interface files embedded into the executable at build time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kelpo::desktop {

// Files keyed by their path below frontend/dist, with a leading "/".
class AssetSet {
 public:
  void Add(std::string path, std::string_view data) { files_[std::move(path)] = data; }
  const std::string_view* Find(std::string_view path) const {
    auto it = files_.find(std::string(path));
    return it == files_.end() ? nullptr : &it->second;
  }
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view> files_;
};

// The set compiled into this executable (generated source).
const AssetSet& EmbeddedAssets();

}  // namespace kelpo::desktop
