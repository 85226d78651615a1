// The parser on what the web-platform-tests tables do not cover: the
// Standard's changes since the tables were taken, and domain to ASCII with
// UTS #46 (ICU) under the Standard's settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "url/url.h"

namespace norwen::url {
namespace {

// The href that parsing gives, or the failure.
struct ParseCase {
  const char* name;
  std::string input;
  // With nullopt, check() calls the one-argument Url::parse; otherwise this string is passed as
  // the base.
  std::optional<std::string> base;
  // The alternative held picks the branch in check(): a string is compared with the href, a
  // Failure with the parse error.
  std::variant<std::string, Failure> expected;
};

// The ASSERT macros return from this function only, so the caller's loop still runs the remaining
// cases. They also guard the accesses after them: error() is read only when parsing failed, and
// href() only when it succeeded.
void check(const ParseCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.input);
  auto url = c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
  if (const Failure* failure = std::get_if<Failure>(&c.expected)) {
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    // Comparing the describe() results makes a mismatch print both descriptions.
    EXPECT_EQ(describe(url.error()), describe(*failure));
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed with " << describe(url.error());
  const std::string& href = std::get<std::string>(c.expected);
  EXPECT_EQ(url->href(), href);
  // The serialization parses again to itself.
  auto again = Url::parse(href);
  ASSERT_TRUE(again.has_value()) << "href does not parse: " << describe(again.error());
  EXPECT_EQ(again->href(), href);
}

// A caret becomes %5E in hierarchical paths and userinfo, but stays as it is in opaque paths,
// queries and fragments, and makes a host fail. In the relative case, "^" replaces the last
// segment of /foo/bar, giving /foo/%5E.
TEST(UrlParser, CaretIsPercentEncodedInPaths) {
  const ParseCase cases[] = {
      {"non-special", "foo://host/a^b", std::nullopt, "foo://host/a%5Eb"},
      {"special", "https://host/a^b/^", std::nullopt, "https://host/a%5Eb/%5E"},
      {"file", "file:///c:/a^b", std::nullopt, "file:///c:/a%5Eb"},
      {"path without host", "sc:/^", std::nullopt, "sc:/%5E"},
      {"relative reference", "^", "http://example.org/foo/bar", "http://example.org/foo/%5E"},
      {"already encoded stays", "https://host/a%5Eb", std::nullopt, "https://host/a%5Eb"},
      {"opaque path keeps it", "sc:a^b", std::nullopt, "sc:a^b"},
      {"query keeps it", "https://host/?a^b", std::nullopt, "https://host/?a^b"},
      {"fragment keeps it", "sc://host/#a^b", std::nullopt, "sc://host/#a^b"},
      {"userinfo encodes it", "sc://a^b:c^d@host/", std::nullopt, "sc://a%5Eb:c%5Ed@host/"},
      {"host refuses it", "sc://a^b/", std::nullopt, Failure::invalid_domain_character},
  };
  for (const ParseCase& c : cases) check(c);
}

// Only the last space before "?" or "#" is encoded: the two spaces after "opaque" become one space
// and %20. At the end of the input there is nothing to encode, because trailing spaces are
// stripped before parsing, so "sc:a  " gives "sc:a".
TEST(UrlParser, SpaceEndingAnOpaquePathBeforeQueryOrFragment) {
  const ParseCase cases[] = {
      {"before query", "non-special:opaque  ?hi", std::nullopt, "non-special:opaque %20?hi"},
      {"before fragment", "non-special:opaque  #hi", std::nullopt, "non-special:opaque %20#hi"},
      {"one space", "sc:a ?b#c", std::nullopt, "sc:a%20?b#c"},
      {"tab between is removed first", "sc:a \t?b", std::nullopt, "sc:a%20?b"},
      {"followed by other code points", "non-special:opaque  x?hi", std::nullopt,
       "non-special:opaque  x?hi"},
      {"at the end of the input", "sc:a  ", std::nullopt, "sc:a"},
      {"data URL", "data:text/plain,a b ?c", std::nullopt, "data:text/plain,a b%20?c"},
      {"query keeps its spaces encoded", "sc:a?b  #c", std::nullopt, "sc:a?b%20%20#c"},
      {"hierarchical path unchanged", "sc:/a ?b", std::nullopt, "sc:/a%20?b"},
  };
  for (const ParseCase& c : cases) check(c);
}

// The host that "https://<host>/" gives, or the failure.
struct HostCase {
  const char* name;
  std::string host;
  std::variant<std::string, Failure> expected;
};

TEST(UrlParser, DomainToAsciiFollowsUts46) {
  const std::string long_label(70, 'a');
  std::string many_labels_in;
  std::string many_labels_out;
  // Thirty two-byte labels and 29 dots make 89 bytes of input, while the output needs 30 * 7 + 29
  // = 239, so the result is far longer than the source.
  for (int i = 0; i < 30; ++i) {
    many_labels_in += i == 0 ? "\u00E9" : ".\u00E9";
    many_labels_out += i == 0 ? "xn--9ca" : ".xn--9ca";
  }
  // The two failures mark different stages. Names that UTS #46 processing rejects give
  // invalid_international_domain_name, while U+FF05 first maps to "%", which is then refused as
  // invalid_domain_character. The NUL case passes an explicit length of 4 (two bytes for U+00E9,
  // then NUL and "x"), since a string built from the bare literal would end at the NUL.
  const HostCase cases[] = {
      {"symbol valid in UTS #46", "\u2603.net", "xn--n3h.net"},
      {"percent-encoded", "%E2%98%83", "xn--n3h"},
      {"upper case mapped", "B\u00FCcher.example", "xn--bcher-kva.example"},
      {"nontransitional sharp s", "fa\u00DF.de", "xn--fa-hia.de"},
      {"nontransitional final sigma", "\u03C2.gr", "xn--3xa.gr"},
      {"full-width letters", "\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com", "example.com"},
      {"other full stops", "a\u3002b\uFF0Ec", "a.b.c"},
      {"soft hyphen maps to nothing", "a\u00ADb", "ab"},
      {"A-label kept", "xn--n3h.net", "xn--n3h.net"},
      {"A-label lower-cased", "XN--N3H.net", "xn--n3h.net"},
      {"A-label beside a U-label", "\u00E9.xn--ZCA", "xn--9ca.xn--zca"},
      {"port kept", "\u00C9xample.com:8080", "xn--xample-9ua.com:8080"},
      {"right-to-left label", "\u05D0\u05D1.example", "xn--4dbc.example"},
      {"joiner after virama", "\u0915\u094D\u200D\u0937.example", "xn--11b2ezcw70k.example"},
      // CheckHyphens=false: ICU's hyphen errors are ignored.
      {"hyphens at both ends", "-\u00E9-.example", "xn-----bja.example"},
      {"hyphens in third and fourth place", "ab--\u00E9.example", "xn--ab---epa.example"},
      // VerifyDnsLength=false: empty and long labels pass.
      {"empty label", "\u00E9..example", "xn--9ca..example"},
      {"label over 63 bytes", long_label + "\u00E9", "xn--" + long_label + "-9eg"},
      {"name longer than its first guess", many_labels_in, many_labels_out},
      // UseSTD3ASCIIRules=false: ASCII punctuation is allowed.
      {"underscore", "\u00E9_x.example", "xn--_x-9ia.example"},
      // Failures.
      {"joiner without context", "a\u200Db.example", Failure::invalid_international_domain_name},
      {"non-joiner without context", "a\u200Cb.example",
       Failure::invalid_international_domain_name},
      {"nothing left after mapping", "\u00AD", Failure::invalid_international_domain_name},
      {"replacement character", "a\uFFFDb", Failure::invalid_international_domain_name},
      {"ill-formed UTF-8 after decoding", "%C3.example",
       Failure::invalid_international_domain_name},
      {"Bidi rule 1 in a Bidi name", "\u05D0.1a", Failure::invalid_international_domain_name},
      {"left-to-right label with an Arabic letter", "\u064Aa",
       Failure::invalid_international_domain_name},
      {"leading combining mark", "\u0300a.example", Failure::invalid_international_domain_name},
      {"disallowed code point", "a\u2488b", Failure::invalid_international_domain_name},
      {"A-label that does not decode", "\u00E9.xn--a", Failure::invalid_international_domain_name},
      {"maps to a forbidden code point", "a\uFF05b", Failure::invalid_domain_character},
      {"NUL beside a non-ASCII code point", std::string("\u00E9\0x", 4),
       Failure::invalid_domain_character},
  };
  // The checks in this loop are non-fatal, because an ASSERT here would leave the whole test and
  // skip the remaining hosts.
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse("https://" + c.host + "/");
    if (const Failure* failure = std::get_if<Failure>(&c.expected)) {
      // Success and failure are told apart before anything is read, so href() is called only on a
      // parsed URL and error() only on a failed one.
      if (url.has_value()) {
        ADD_FAILURE() << "parsed as " << url->href();
      } else {
        EXPECT_EQ(describe(url.error()), describe(*failure));
      }
    } else if (!url.has_value()) {
      ADD_FAILURE() << "failed with " << describe(url.error());
    } else {
      // Only the host is compared, not the whole href; for the port case host() has to include
      // ":8080".
      EXPECT_EQ(url->host(), std::get<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace norwen::url
