// Key pairs through the public API.
#include <mirrowpine_manifest/distribution/keys.hpp>

#include "trust/key_files.hpp"
#include "base/no_throw.hpp"

namespace mirrowpine_manifest::distribution {

Result<KeyPair> generate_key(const std::filesystem::path& path) {
  return tool::guarded([&]() -> Result<KeyPair> {
    auto key_id = sign::create_key_files(path);
    if (!key_id) return std::unexpected(Error{ErrorKind::write_failed, path.string(), key_id.error()});
    return KeyPair{path, sign::public_key_path(path), std::move(*key_id)};
  });
}

}  // namespace mirrowpine_manifest::distribution
