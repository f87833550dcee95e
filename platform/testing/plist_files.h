// Writes small property-list files in each of the three forms, for fixtures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <plist/plist.h>

namespace quillmar_platform::testing {

// A dictionary of string values.
using StringDict = std::vector<std::pair<std::string, std::string>>;

// Escapes only the three characters that matter in element text: "a<b&c" becomes "a&lt;b&amp;c".
// Quotes pass through unchanged because values never go into attributes.
inline std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

inline std::string xml_plist(const StringDict& d) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\">\n<dict>\n";
    // Entries are written in vector order, so a key listed twice appears twice in the output.
    for (const auto& [k, v] : d)
        s += "\t<key>" + xml_escape(k) + "</key>\n\t<string>" + xml_escape(v) + "</string>\n";
    return s + "</dict>\n</plist>\n";
}

// Builds the tree with libplist and serializes it to the binary form.
inline std::string binary_plist(const StringDict& d) {
    plist_t root = plist_new_dict();
    for (const auto& [k, v] : d)
        plist_dict_set_item(root, k.c_str(), plist_new_string(v.c_str()));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    // Copies the bytes out before freeing: the buffer from plist_to_bin is released with std::free
    // and the tree with plist_free.
    std::string out(bin, len);
    std::free(bin);
    plist_free(root);
    return out;
}

inline std::string openstep_plist(const StringDict& d) {
    std::string s = "// written by hand, the old way\n{\n";
    for (const auto& [k, v] : d) {
        std::string q;
        for (char c : v) {
            // Values are always quoted, and each quote or backslash gets a backslash in front: x\y
            // is written as "x\\y". Keys are written bare.
            if (c == '"' || c == '\\') q.push_back('\\');
            q.push_back(c);
        }
        s += "    " + k + " = \"" + q + "\";\n";
    }
    return s + "}\n";
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // Creates any missing parent directories first, so fixtures can target nested paths.
    std::filesystem::create_directories(p.parent_path());
    // Binary mode passes the binary form's bytes through unchanged. The temporary stream closes at
    // the end of the statement, so the file is complete when the function returns.
    std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace quillmar_platform::testing
