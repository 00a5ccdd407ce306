// A short, deterministic run of the control fuzz target for every build: the
// seed inputs, then mutations of them (byte flips, cuts, insertions, splices)
// from a fixed seed. The target aborts on any finding.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Feeds the fuzz entry point with the bytes of the seed files as they are, then with 20000
// strings, each made by one to four random edits of a seed. The generator starts from a constant,
// so the same build repeats a run as long as the directory lists its files in the same order,
// because seeds are picked by position.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> seeds() {
  const std::string dir = SONVEX_PROTO_SEEDS;
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
    }
    closedir(d);
  }
  return out;
}

void feed(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(ControlFuzzReplay, SeedsAndTwentyThousandMutations) {
  const std::vector<std::string> base = seeds();
  // A directory that cannot be opened gives an empty list; stopping here also keeps the modulo by
  // base.size() below from dividing by zero.
  ASSERT_GE(base.size(), 5u);
  for (const std::string& s : base) feed(s);
  std::mt19937 rng(20261231);
  const std::string alphabet = "{}[]\":,\\ 0123456789abcdefxX-.";
  for (int k = 0; k < 20000; ++k) {
    std::string s = base[rng() % base.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // An empty string has no index to pick and no size to divide by, so pos is 0: both
      // overwrites then do nothing, while an insertion or a splice can make the string grow again.
      const size_t pos = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 5) {
        case 0:
          if (!s.empty()) s[pos] = static_cast<char>(rng() & 0xff);
          break;
        case 1:
          if (!s.empty()) s[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 2:
          s.resize(pos);
          break;
        case 3:
          s.insert(pos, std::string(1 + rng() % 64, alphabet[rng() % alphabet.size()]));
          break;
        default: {
          const std::string& o = base[rng() % base.size()];
          s = s.substr(0, pos) + o.substr(o.empty() ? 0 : rng() % o.size());
        }
      }
    }
    feed(s);
  }
  SUCCEED();
}

}  // namespace
