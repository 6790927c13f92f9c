/*
 * Reads the golden text file into test cases, line by line, by the tag that starts each line. A
 * case line opens a new entry, and the x, scales and codes lines after it fill the latest one, so
 * they must follow a case line. Floats travel as hexadecimal bit patterns, which keeps them exact.
 * A file that cannot be opened yields an empty list.
 */
#pragma once
// The committed encodings of data/kv_codec_golden.txt (written by data/kv_codec_golden.py).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct GoldenCase {
  std::string name, codec;
  int bits = 0;
  std::vector<float> x;
  std::vector<uint32_t> scale_bits;
  std::vector<uint8_t> codes;
};

inline std::vector<uint32_t> hex_words(std::istringstream& line) {
  std::vector<uint32_t> out;
  std::string word;
  while (line >> word) out.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

inline std::vector<GoldenCase> golden_cases() {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/kv_codec_golden.txt");
  std::vector<GoldenCase> cases;
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream line(text);
    std::string tag;
    line >> tag;
    if (tag == "case") {
      GoldenCase c;
      size_t count = 0;
      line >> c.name >> c.codec >> c.bits >> count;
      cases.push_back(c);
    } else if (tag == "x") {
      for (uint32_t bits : hex_words(line)) {
        float v;
        std::memcpy(&v, &bits, 4);
        cases.back().x.push_back(v);
      }
    } else if (tag == "scales") {
      cases.back().scale_bits = hex_words(line);
    } else if (tag == "codes") {
      std::string hex;
      line >> hex;
      // Two digits make one byte, so "1f03" gives 31 and 3.
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        cases.back().codes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return cases;
}

// Comparing patterns tells -0.0 from 0.0 and lets equal NaNs match.
inline std::vector<uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<uint32_t> out(values.size());
  std::memcpy(out.data(), values.data(), values.size() * 4);
  return out;
}

}  // namespace kvtest
