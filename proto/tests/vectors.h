// The golden values of data/vectors.json, written by data/make_vectors.py.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar_proto::testdata {

// Parses the file once, on first call, into a function-local static. A missing file records a
// non-fatal test failure, and parsing without exceptions turns bad or absent input into a
// discarded JSON value rather than a throw.
inline const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream in(std::string(QUILLMAR_TEST_DATA) + "/vectors.json");
        EXPECT_TRUE(in) << "missing vectors.json";
        return nlohmann::json::parse(in, nullptr, false);
    }();
    return v;
}

// Reads two hex digits per byte. A trailing odd digit is dropped, so "abc" gives {0xab}. A pair
// starting with a non-hex character makes std::stoul throw.
inline std::vector<std::uint8_t> unhex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace quillmar_proto::testdata
