// Fetches one file of a distribution on demand, as a launcher does the moment
// a player needs it, and prints the path of its verified local copy.
//
//   on_demand ORIGIN CACHE_DIR NAMESPACE FILE_ID [TRUSTED_KEY.pub]
//
// ORIGIN is an http(s):// base URL or a distribution folder.  The first run
// fetches the manifest (and its signature, with a key), the namespace's
// catalog and the object; a later run finds them in CACHE_DIR and only checks
// that the manifest is still the origin's.  With the origin unreachable, the
// copy the cache verified last is printed all the same.
#include <cstdio>
#include <mirrowpine_manifest/distribution/file_cache.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>

namespace md = mirrowpine_manifest::distribution;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: on_demand ORIGIN CACHE_DIR NAMESPACE FILE_ID [TRUSTED_KEY.pub]\n");
    return 2;
  }
  // "vyl/portal" and "0x01000827" read as the key text "vyl/portal:0x01000827".
  auto file = mirrowpine_manifest::parse_shard_key(std::string(argv[3]) + ":" + argv[4]);
  if (!file) {
    std::fprintf(stderr, "on_demand: not a namespace and file id: %s %s\n", argv[3], argv[4]);
    return 2;
  }

  md::FileCacheOptions options;
  options.origin = argv[1];
  options.cache = argv[2];
  if (argc == 6) options.trusted_keys.emplace_back(argv[5]);
  auto cache = md::FileCache::open(options);
  if (!cache) {
    std::fprintf(stderr, "on_demand: %s\n", md::printable(cache.error().message).c_str());
    return 1;
  }
  auto copy = cache->get(*file);
  if (!copy) {
    // The kind tells a program what to do: not_found is the caller's
    // mistake, bad_input an origin not to be trusted, busy a retry later.
    std::fprintf(stderr, "on_demand: %s: %s\n",
                 std::string(md::to_string(copy.error().kind)).c_str(),
                 md::printable(copy.error().message).c_str());
    return 1;
  }
  std::printf("%s\n", md::printable(copy->path.string()).c_str());
  return 0;
}
