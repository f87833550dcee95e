/*
 * Builds the pairing URI. Each key and value is form-encoded, keeping alphanumerics and "*-._",
 * turning a space into "+", and writing every other byte as %XX. to_uri collects the key/value
 * pairs in a fixed order and adds up their exact encoded length. It then appends into a single
 * buffer reserved to that size, and encodes the secret's base64url text directly into the buffer.
 */
#include "proto/pair_uri.h"

#include <string_view>

#include <fmt/format.h>

#include "proto/b64.h"

namespace quillmar_proto::pair_uri {

namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

std::size_t form_len(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (kept(c) || c == ' ') ? 1 : 3;
    return n;
}

void append_form(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (kept(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble, then low nibble; for example byte 0xE9 becomes "%E9".
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
}

std::string ipv4_text(const IpAddr& ip) {
    // Canonicalising prints an IPv4-mapped address in dotted IPv4 form.
    return ip.canonical().to_string();
}

} // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    // form_len gives the exact output size, so appending never reallocates.
    out.reserve(form_len(text));
    append_form(out, text);
    return out;
}

std::string PairUri::to_uri() const {
    // Values other than the secret; none of them is secret.
    const std::string port_text = fmt::format_int(port).str();
    const std::string exp_text = fmt::format_int(exp).str();
    // Left empty when absent; a pair is added below only when its address is present.
    const std::string ts_text = ts_ip ? ipv4_text(*ts_ip) : std::string();
    const std::string lan_text = lan_ip ? ipv4_text(*lan_ip) : std::string();
    const std::string fp_text = b64::encode(fp);
    const std::string cert_text = b64::encode(cert);

    struct Pair {
        std::string_view key;
        std::string_view value;
        bool secret = false;
    };
    // Eight pairs are always added and three are optional, so eleven slots hold the largest case.
    Pair pairs[11];
    std::size_t count = 0;
    pairs[count++] = {"v", "1"};
    pairs[count++] = {"n", name};
    pairs[count++] = {"id", host_id};
    if (ts_ip) pairs[count++] = {"ts", ts_text};
    if (dns) pairs[count++] = {"dns", *dns};
    if (lan_ip) pairs[count++] = {"lan", lan_text};
    pairs[count++] = {"p", port_text};
    // Marks the secret's slot; its empty value is never used, because the text is encoded in place
    // below.
    pairs[count++] = {"s", {}, true};
    pairs[count++] = {"fp", fp_text};
    pairs[count++] = {"cert", cert_text};
    pairs[count++] = {"exp", exp_text};

    // The whole URI is written into one buffer sized up front, so no reallocation leaves a copy
    // of the secret behind, and the secret's text is encoded straight into it.
    static constexpr std::string_view PREFIX = "quillmar://pair?";
    const std::size_t secret_len = b64::encoded_len(secret.size());
    std::size_t total = PREFIX.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Each pair adds '&' (except the first), its key, '=' and its value; for example the first
        // pair "v=1" counts 1+1+1 = 3.
        total += (i ? 1 : 0) + form_len(pairs[i].key) + 1 +
                 (pairs[i].secret ? secret_len : form_len(pairs[i].value));
    }
    std::string uri;
    uri.reserve(total);
    uri.append(PREFIX);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) uri.push_back('&');
        append_form(uri, pairs[i].key);
        uri.push_back('=');
        if (pairs[i].secret) {
            // base64url needs no escaping: its alphabet lies within the kept characters.
            const std::size_t at = uri.size();
            // The string is grown to exactly secret_len characters, which encode_into then fills;
            // this holds only if encoded_len matches what encode_into writes.
            uri.resize(at + secret_len);
            b64::encode_into(secret.span(), uri.data() + at);
        } else {
            append_form(uri, pairs[i].value);
        }
    }
    return uri;
}

} // namespace quillmar_proto::pair_uri
