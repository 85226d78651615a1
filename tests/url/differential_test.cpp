// Compares the parser with Node's URL over a generated corpus: mutations of
// the web-platform-tests inputs and bases, random bytes in each URL part,
// odd ports, IPv4 number forms, IPv6 forms, percent signs, backslashes, tabs
// and newlines. One node process parses the whole corpus from a file.
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/test_support.h"
#include "url/url.h"
#include "wpt_data.h"

namespace norwen::url {
namespace {

using nlohmann::json;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "node";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

class CorpusGenerator {
 public:
  explicit CorpusGenerator(std::uint32_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

  std::string random_bytes(int max_length) {
    std::string out;
    int length = below(max_length + 1);
    for (int i = 0; i < length; ++i) out.push_back(static_cast<char>(below(256)));
    return out;
  }

  std::string token() { return one_of(tokens_); }

  std::string random_text(int max_tokens) {
    std::string out;
    int count = below(max_tokens + 1);
    for (int i = 0; i < count; ++i) out += chance(70) ? token() : std::string(1, 'a' + below(26));
    return out;
  }

  // One to three edits: insert, delete or replace at random places.
  std::string mutate(std::string text) {
    int edits = 1 + below(3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at =
          text.empty() ? 0 : static_cast<std::size_t>(below(static_cast<int>(text.size()) + 1));
      int kind = below(4);
      std::string piece = chance(85) ? token() : random_bytes(3);
      if (kind == 0 || text.empty()) {
        text.insert(at, piece);
      } else if (kind == 1) {
        text.erase(std::min(at, text.size() - 1), 1 + below(3));
      } else if (kind == 2) {
        text.replace(std::min(at, text.size() - 1), 1, piece);
      } else {
        std::size_t from = static_cast<std::size_t>(below(static_cast<int>(text.size())));
        text.insert(at, text.substr(from, 1 + below(6)));
      }
    }
    return text;
  }

  std::string ipv4_number() {
    switch (below(9)) {
      case 0:
        return std::to_string(below(256));
      case 1:
        return std::to_string(below(70000));
      case 2:
        return std::to_string(4294967200u + static_cast<unsigned>(below(200)));
      case 3: {
        std::ostringstream hex;
        hex << (chance(50) ? "0x" : "0X") << std::hex << (chance(50) ? below(300) : below(1 << 30));
        return hex.str();
      }
      case 4: {
        std::ostringstream oct;
        oct << "0" << std::oct << below(600);
        return oct.str();
      }
      case 5:
        return one_of<std::string>({"0x", "0X", "0", "00", "09", "08", "0xg", "1e1", ""});
      case 6:
        return "99999999999999999999";
      case 7:
        return std::string(1 + below(3), '0') + std::to_string(below(999));
      default:
        return std::to_string(below(10));
    }
  }

  std::string ipv4() {
    int parts = 1 + below(5);
    std::string out;
    for (int i = 0; i < parts; ++i) {
      if (i != 0) out.push_back('.');
      out += ipv4_number();
    }
    if (chance(15)) out.push_back('.');
    if (chance(10)) out = mutate(out);
    return out;
  }

  std::string ipv6() {
    std::string out = "[";
    int pieces = below(10);
    int compress_at = chance(60) ? below(pieces + 1) : -1;
    for (int i = 0; i < pieces; ++i) {
      if (i == compress_at)
        out += "::";
      else if (i != 0)
        out += ":";
      std::ostringstream hex;
      hex << std::hex << below(chance(50) ? 0x10000 : 16);
      std::string digits = hex.str();
      if (chance(10)) digits = "0" + digits;
      if (chance(5)) digits = "";
      out += digits;
    }
    if (compress_at == pieces) out += "::";
    if (chance(25)) {
      if (out.back() != ':' && out.back() != '[') out += ":";
      out += one_of<std::string>({"1.2.3.4", "255.255.255.255", "1.2.3", "01.2.3.4", "256.1.1.1",
                                  "1.2.3.4.5", "0.0.0.0", "1..2.3"});
    }
    out += chance(95) ? "]" : "";
    if (chance(10)) out = mutate(out);
    return out;
  }

  std::string host() {
    switch (below(8)) {
      case 0:
        return ipv4();
      case 1:
        return ipv6();
      case 2:
        return random_text(4);
      case 3:
        return random_bytes(6);
      case 4:
        return one_of(domains_);
      case 5:
        return mutate(one_of(domains_));
      case 6:
        return "";
      default:
        return random_text(2) + "." + one_of(domains_);
    }
  }

  std::string port() {
    return one_of<std::string>({"0", "1", "21", "80", "443", "8080", "65535", "65536", "000000080",
                                "99999999999999999999", "8a", "-1", " 1", "", "0x50",
                                std::to_string(below(100000))});
  }

  std::string path() {
    std::string out;
    int segments = below(5);
    for (int i = 0; i < segments; ++i) {
      out += chance(85) ? "/" : "\\";
      switch (below(4)) {
        case 0:
          out += one_of<std::string>(
              {".", "..", "%2e", "%2E%2e", ".%2E", "C:", "C|", "c:", "", "%", "%zz", "a", "b"});
          break;
        case 1:
          out += random_text(3);
          break;
        case 2:
          out += random_bytes(4);
          break;
        default:
          out += std::string(1, 'a' + below(26));
          break;
      }
    }
    return out;
  }

  // A URL from random parts; one part may be random bytes.
  std::string composed() {
    std::string out = one_of(schemes_);
    out += one_of<std::string>({":", ":", ":", "", ";"});
    out += one_of<std::string>({"//", "//", "//", "", "/", "///", "\\\\", "/\\", "\\"});
    if (chance(20)) {
      out += chance(50) ? random_text(3) : random_bytes(4);
      if (chance(50)) out += ":" + random_text(2);
      out += "@";
    }
    out += host();
    if (chance(30)) out += ":" + port();
    out += path();
    if (chance(30)) out += "?" + (chance(70) ? random_text(4) : random_bytes(5));
    if (chance(20)) out += "#" + (chance(70) ? random_text(4) : random_bytes(5));
    return out;
  }

  std::string relative() {
    switch (below(6)) {
      case 0:
        return path();
      case 1:
        return "?" + random_text(3);
      case 2:
        return "#" + random_text(3);
      case 3:
        return "//" + host() + path();
      case 4:
        return random_text(4);
      default:
        return one_of<std::string>({"", ".", "..", "../x", "./a/../b", "C:/x", "/C|/x",
                                    "\\\\server\\share", "windows/manifest.json", "ab/abcdef"});
    }
  }

  std::string base() { return one_of(bases_); }

  void add_bases(const std::vector<std::string>& more) {
    bases_.insert(bases_.end(), more.begin(), more.end());
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> tokens_ = {"/",
                                      "\\",
                                      "?",
                                      "#",
                                      "@",
                                      ":",
                                      "[",
                                      "]",
                                      "%",
                                      "%2e",
                                      "%2E",
                                      "%00",
                                      "%zz",
                                      "%41",
                                      "%25",
                                      "%ef%bf%bd",
                                      ".",
                                      "..",
                                      "-",
                                      "_",
                                      "~",
                                      " ",
                                      "\t",
                                      "\n",
                                      "\r",
                                      "0",
                                      "1",
                                      "9",
                                      "0x",
                                      "0X",
                                      "255",
                                      "256",
                                      "4294967295",
                                      "4294967296",
                                      "08",
                                      "09",
                                      "\xc3\xa9",
                                      "\xc3\x9f",
                                      "\xc3\xbc",
                                      "\xc2\xad",
                                      "\xe3\x80\x82",
                                      "\xef\xbc\x8e",
                                      "\xef\xbc\x90",
                                      "\xd9\x8a",
                                      "\xd7\x90",
                                      "\xe2\x80\x8d",
                                      "\xe2\x80\x8c",
                                      "\xef\xbf\xbd",
                                      "\xe2\x98\x83",
                                      "\xf0\x9f\x98\x80",
                                      "xn--",
                                      "xn--zca",
                                      "XN--",
                                      "C:",
                                      "C|",
                                      "localhost",
                                      "'",
                                      "\"",
                                      "<",
                                      ">",
                                      "`",
                                      "{",
                                      "}",
                                      "^",
                                      "|",
                                      "\x7f",
                                      "\x01",
                                      "\x1f",
                                      "=",
                                      ";",
                                      "&",
                                      "+",
                                      "\x00",
                                      "\xef\xbb\xbf",
                                      "\xe2\x80\xae"};
  std::vector<std::string> schemes_ = {"http",       "https", "ws",      "wss",  "ftp",
                                       "file",       "sc",    "mailto",  "data", "blob",
                                       "javascript", "HTTP",  "a+b-c.d", "1a",   ""};
  std::vector<std::string> domains_ = {"example.com",
                                       "EXAMPLE.org",
                                       "a",
                                       "localhost",
                                       "xn--zca.de",
                                       "b\xc3\xbc"
                                       "cher.de",
                                       "www.norwen.example",
                                       "1.2.3.4",
                                       "foo.09",
                                       "foo.0x",
                                       "a..b",
                                       ".",
                                       "x.",
                                       "%41.com"};
  std::vector<std::string> bases_ = {"http://example.org/foo/bar",
                                     "https://www.norwen.example/launcher/windows/manifest.json",
                                     "file:///C:/a/b",
                                     "file://host/dir/file",
                                     "sc://host/path",
                                     "sc:opaque",
                                     "mailto:x@y",
                                     "about:blank",
                                     "data:,x",
                                     "non-spec:/..//p",
                                     "http://user:pass@example.org:21/smth",
                                     "sc://\xc3\xb1/x"};
};

std::string hex_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

void write_u32(std::string& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::vector<Case> build_corpus() {
  std::vector<Case> corpus;
  json data = load_wpt_table("urltestdata.json");
  std::vector<Case> wpt;
  std::vector<std::string> wpt_bases;
  if (data.is_array()) {
    for (const json& c : data) {
      if (!c.is_object()) continue;
      Case item{c.at("input").get<std::string>(), std::nullopt};
      if (c.contains("base") && c.at("base").is_string()) {
        item.base = c.at("base").get<std::string>();
        wpt_bases.push_back(*item.base);
      }
      wpt.push_back(item);
    }
  }
  // Where the Standard changed after Node's URL was written.
  for (const char* input :
       {"foo://host/a^b", "https://host/a^b/^", "sc:a ?b#c", "non-special:opaque  ?hi",
        "non-special:opaque  #hi", "data:text/plain,a b ?c"}) {
    corpus.push_back({input, std::nullopt});
  }
  CorpusGenerator gen(20240611);
  gen.add_bases(wpt_bases);
  corpus.insert(corpus.end(), wpt.begin(), wpt.end());
  if (!wpt.empty()) {
    for (int i = 0; i < 20000; ++i) {
      Case c = gen.one_of(wpt);
      c.input = gen.mutate(c.input);
      if (gen.chance(20)) c.base = gen.chance(50) ? std::optional<std::string>() : gen.base();
      if (c.base && gen.chance(15)) c.base = gen.mutate(*c.base);
      corpus.push_back(std::move(c));
    }
    for (int i = 0; i < 4000; ++i)
      corpus.push_back({gen.mutate(gen.one_of(wpt_bases)), std::nullopt});
  }
  for (int i = 0; i < 15000; ++i) corpus.push_back({gen.composed(), std::nullopt});
  for (int i = 0; i < 10000; ++i) {
    corpus.push_back({gen.relative(), gen.chance(70) ? gen.base() : gen.composed()});
  }
  for (int i = 0; i < 5000; ++i) {
    corpus.push_back({std::string(gen.one_of<std::string>({"http://", "file://", "sc://"})) +
                          gen.ipv4() + gen.path(),
                      std::nullopt});
  }
  for (int i = 0; i < 3000; ++i) {
    corpus.push_back({std::string(gen.one_of<std::string>({"http://", "sc://"})) + gen.ipv6() +
                          (gen.chance(30) ? ":" + gen.port() : "") + gen.path(),
                      std::nullopt});
  }
  for (int i = 0; i < 3000; ++i) {
    corpus.push_back(
        {"https://h" + std::string(gen.chance(50) ? "" : "ost") + ":" + gen.port() + gen.path(),
         std::nullopt});
  }
  return corpus;
}

// Differences that are not this parser's fault, each tested narrowly.
// Nothing when the difference is unexplained.

// ICU's UTS #46 with the parser's settings, for telling why Node and this
// parser differ on a host.
struct Uts46Answer {
  std::string text;
  std::uint32_t errors = 0;
};

Uts46Answer uts46_to_unicode(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                &status);
  Uts46Answer answer;
  answer.text.assign(text.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t length = uidna_nameToUnicodeUTF8(
      idna, text.data(), static_cast<std::int32_t>(text.size()), answer.text.data(),
      static_cast<std::int32_t>(answer.text.size()), &info, &status);
  uidna_close(idna);
  answer.text.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  answer.errors = U_SUCCESS(status) ? info.errors : ~0u;
  return answer;
}

// The host names that Node gave for the URL and for its base.
std::vector<std::string> node_hostnames(const json& node) {
  std::vector<std::string> names;
  for (int field : {1, 3}) {
    if (node.at(field).is_string()) names.push_back(node.at(field).get<std::string>());
  }
  return names;
}

// The "xn--" labels of a host name.
std::vector<std::string> a_labels(const std::string& hostname) {
  std::vector<std::string> labels;
  std::stringstream parts(hostname);
  std::string label;
  while (std::getline(parts, label, '.')) {
    if (label.rfind("xn--", 0) == 0) labels.push_back(label);
  }
  return labels;
}

// Unicode data: Node accepted a host (of the URL or of its base) whose
// Unicode form, as Node gives it, holds a code point that ICU, asked about
// that code point alone, disallows (Node's Unicode version is newer than ICU
// 72's), and this parser failed with "invalid international domain name".
std::optional<std::string> unicode_data_exception(const json& node,
                                                  const Result<Url, Failure>& ours) {
  if (ours.has_value() || ours.error() != Failure::invalid_international_domain_name) return {};
  if (!node.is_array()) return {};
  for (int field : {4, 5}) {
    if (!node.at(field).is_string()) continue;
    auto code_points = utf8::to_code_points(node.at(field).get<std::string>());
    if (!code_points) continue;
    for (char32_t c : *code_points) {
      if (c < 0x80 || c == U'\uFFFD') continue;
      std::string alone;
      utf8::append(alone, c);
      if ((uts46_to_unicode(alone).errors & UIDNA_ERROR_DISALLOWED) != 0) {
        return std::string("ICU 72 Unicode data: a code point it disallows");
      }
    }
  }
  return {};
}

// Node's host checks, where it accepts what UTS #46 and the reference
// implementation (whatwg-url) reject, and this parser failed with "invalid
// international domain name":
// - a label that starts with a left-to-right character but holds a
//   right-to-left one ("exampl\u064A"), which CheckBidi (RFC 5893 rule 5)
//   rejects;
// - a label that starts with a digit in a name that holds a right-to-left
//   label ("1.\u064A"): in such a Bidi domain name CheckBidi holds every
//   label to RFC 5893 rule 1;
// - an "xn--" label whose Punycode does not decode, or decodes to ASCII
//   only ("xn----").
std::optional<std::string> node_host_deviation(const json& node, const Result<Url, Failure>& ours) {
  if (ours.has_value() || ours.error() != Failure::invalid_international_domain_name) return {};
  if (!node.is_array()) return {};
  for (const std::string& hostname : node_hostnames(node)) {
    for (const std::string& label : a_labels(hostname)) {
      Uts46Answer unicode = uts46_to_unicode(label);
      bool ascii_only = true;
      for (char c : unicode.text) ascii_only = ascii_only && static_cast<unsigned char>(c) < 0x80;
      if ((unicode.errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) != 0 ||
          ascii_only) {
        return std::string("node: accepts an invalid A-label");
      }
      if ((unicode.errors & UIDNA_ERROR_BIDI) != 0) {
        return std::string("node: no Bidi rule for a left-to-right label");
      }
    }
    // Every label passes alone, but the name as a whole fails CheckBidi.
    if (!a_labels(hostname).empty() &&
        (uts46_to_unicode(hostname).errors & UIDNA_ERROR_BIDI) != 0) {
      return std::string("node: no Bidi rule for the other labels of a Bidi domain name");
    }
  }
  return {};
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done)).append(to);
    done = at + from.size();
  }
  out.append(text.substr(done));
  return out;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Node's URL (ada 2.9.2 in Node 20) departs from the Standard in these ways
// too, where the reference implementation (whatwg-url) does not:
// - a reference holding "#" but not starting with it, against a base with an
//   opaque path, is accepted ("x#y" against "data:,x" gives "data:,x/x#y")
//   where the Standard's no scheme state fails;
// - an empty query of the base ("http://h/p?") is dropped when the
//   reference is empty or only a fragment, where the relative state copies
//   it;
// - ".." as the last segment of a non-special URL leaves the path empty
//   ("sc://h/.." gives "sc://h"), where the path state appends an empty
//   segment ("sc://h/");
// - a segment that starts with "." keeps the dot segments after it
//   ("http://a/b/.c/../d" stays so), where the path state removes them
//   ("http://a/b/d");
// - U+005E (^) in a path is kept as it is, where the path percent-encode set
//   holds it ("sc://h/a^b" gives "sc://h/a%5Eb");
// - the last space of an opaque path before "?" or "#" stays a space, where
//   the opaque path state encodes it ("sc:a ?b" gives "sc:a%20?b").
std::optional<std::string> node_deviation(const Case& c, const json& node,
                                          const Result<Url, Failure>& ours) {
  std::optional<std::string> node_href;
  if (node.is_array()) node_href = node.at(0).get<std::string>();
  if (!ours.has_value()) {
    if (ours.error() == Failure::relative_url_with_opaque_base && node_href &&
        c.input.find('#') != std::string::npos) {
      return std::string("node: opaque base with '#' in the reference");
    }
    return {};
  }
  if (!node_href) return {};
  const Url& url = *ours;
  const std::string node_path = node.at(2).get<std::string>();
  if (node_path.find('^') != std::string::npos &&
      replace_all(std::string(url.pathname()), "%5E", "^") == node_path &&
      replace_all(url.href(), "%5E", "^") == *node_href) {
    return std::string("node: '^' in a path not percent-encoded");
  }
  if (url.has_opaque_path() && url.pathname().ends_with("%20") && (url.query() || url.fragment())) {
    const std::string href = url.href();
    const std::size_t path_end = url.scheme().size() + 1 + url.pathname().size();
    if (href.substr(0, path_end - 3) + " " + href.substr(path_end) == *node_href) {
      return std::string("node: space before '?' or '#' in an opaque path not percent-encoded");
    }
  }
  if (!url.has_opaque_path() && has_dot_segment(node.at(2).get<std::string>()) &&
      !has_dot_segment(url.pathname())) {
    return std::string("node: dot segments after a segment starting with \".\"");
  }
  if (url.query() && url.query()->empty()) {
    std::string href = url.href();
    std::size_t mark = href.size() - (url.fragment() ? url.fragment()->size() + 1 : 0) - 1;
    if (href[mark] == '?' && href.substr(0, mark) + href.substr(mark + 1) == *node_href) {
      return std::string("node: empty base query dropped");
    }
  }
  if (!url.is_special() && url.pathname() == "/") {
    std::string href = url.href();
    std::size_t slash =
        url.has_host() ? href.find('/', url.scheme().size() + 3) : url.scheme().size() + 1;
    if (slash != std::string::npos &&
        href.substr(0, slash) + href.substr(slash + 1) == *node_href) {
      return std::string("node: final \"..\" of a non-special path");
    }
  }
  return {};
}

TEST(Differential, MatchesNodeUrl) {
  auto node = find_node();
  if (!node)
    GTEST_SKIP() << "node is not on PATH; the differential test against Node's URL is skipped";

  std::vector<Case> corpus = build_corpus();
  testing::TempDir dir;
  std::string blob;
  for (const Case& c : corpus) {
    write_u32(blob, c.input.size());
    blob += c.input;
    blob.push_back(c.base ? 1 : 0);
    if (c.base) {
      write_u32(blob, c.base->size());
      blob += *c.base;
    }
  }
  const std::filesystem::path corpus_file = dir.path() / "corpus.bin";
  testing::write_file(corpus_file, blob);

  const std::string command = "'" + node->string() +
                              "' '" NORWEN_SOURCE_DIR "/tests/url/node_url.js' '" +
                              corpus_file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  ASSERT_EQ(pclose(pipe), 0) << "node failed";

  std::stringstream lines(output);
  std::string line;
  std::size_t index = 0;
  int differences = 0;
  std::map<std::string, int> excepted;
  while (std::getline(lines, line)) {
    ASSERT_LT(index, corpus.size());
    const Case& c = corpus[index++];
    json expected = json::parse(line, nullptr, false);
    ASSERT_FALSE(expected.is_discarded()) << line;
    Result<Url, Failure> ours = c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
    std::optional<std::string> ours_href;
    if (ours) ours_href = ours->href();
    std::optional<std::string> node_href;
    if (expected.is_array()) node_href = expected.at(0).get<std::string>();
    if (ours_href == node_href) continue;
    std::optional<std::string> reason = unicode_data_exception(expected, ours);
    if (!reason) reason = node_host_deviation(expected, ours);
    if (!reason) reason = node_deviation(c, expected, ours);
    if (reason) {
      ++excepted[*reason];
      continue;
    }
    if (++differences <= 40) {
      ADD_FAILURE() << "input "
                    << json(c.input).dump(-1, ' ', false, json::error_handler_t::replace)
                    << " base "
                    << (c.base ? json(*c.base).dump(-1, ' ', false, json::error_handler_t::replace)
                               : "none")
                    << "\n  input bytes: " << hex_bytes(c.input)
                    << "\n  node: " << (node_href ? *node_href : "failure") << "\n  ours: "
                    << (ours_href ? *ours_href : std::string(describe(ours.error())));
    }
  }
  EXPECT_EQ(index, corpus.size());
  EXPECT_EQ(differences, 0);
  std::string summary;
  for (const auto& [reason, count] : excepted) {
    summary += "\n  " + reason + ": " + std::to_string(count);
  }
  std::printf("differential: %zu cases, %d differences; listed exceptions:%s\n", corpus.size(),
              differences, summary.empty() ? " none" : summary.c_str());
}

}  // namespace
}  // namespace norwen::url
