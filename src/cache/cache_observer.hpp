// What the response cache reports of each lookup, for whoever counts them (the service's
// metrics). Implemented above the cache room; Cache calls it.
#pragma once

namespace quellhaven::cache {

// error: Redis failed or the entry did not decode (a miss for the caller).
enum class CacheLookup { hit, miss, error };

class CacheObserver {
 public:
  virtual ~CacheObserver() = default;
  // One lookup ended. Called from any number of threads at once.
  virtual void cacheLookup(CacheLookup result) = 0;
};

}  // namespace quellhaven::cache
