// The basic URL parser, without state override (this code only parses whole
// URLs), its serializer and the URL API's accessors.
#include "url/url.h"

#include <charconv>

#include "base/ascii.h"
#include "base/utf8.h"
#include "url/failure.h"
#include "url/host.h"
#include "url/percent_encode.h"

namespace norwen::url {

using detail::append_encoded;
using detail::failure_for;
using detail::StandardError;

namespace {

constexpr int kEof = -1;

Unexpected<Failure> fail(StandardError error) {
  return Unexpected<Failure>(failure_for(error));
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// "A special scheme is a scheme listed in the first column of the following
// table. A default port is a special scheme's optional corresponding port."
struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const SpecialScheme& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// "A Windows drive letter is two code points, of which the first is an ASCII
// alpha and the second is either U+003A (:) or U+007C (|)."
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// "A normalized Windows drive letter is a Windows drive letter of which the
// second code point is U+003A (:)."
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// "A string starts with a Windows drive letter if all of the following are
// true: its length is greater than or equal to 2; its first two code points
// are a Windows drive letter; its length is 2 or its third code point is
// U+002F (/), U+005C (\), U+003F (?), or U+0023 (#)."
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// "A single-dot URL path segment is a URL path segment that is "." or an
// ASCII case-insensitive match for "%2e"."
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}
// "A double-dot URL path segment is a URL path segment that is ".." or an
// ASCII case-insensitive match for ".%2e", "%2e.", or "%2e%2e"."
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

}  // namespace

// The state machine of the basic URL parser. One object parses one input.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  Result<Url, Failure> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  int c() const { return p_ < n_ ? static_cast<unsigned char>(in_[p_]) : kEof; }
  std::string_view remaining() const {
    return p_ + 1 < n_ ? in_.substr(static_cast<std::size_t>(p_ + 1)) : std::string_view();
  }
  std::string_view rest_from_pointer() const {
    return p_ < n_ ? in_.substr(static_cast<std::size_t>(p_)) : std::string_view();
  }
  bool special_backslash() const { return url_.special_ && c() == '\\'; }

  void set_scheme(std::string scheme) {
    url_.special_ = find_special(scheme) != nullptr;
    url_.scheme_ = std::move(scheme);
  }
  void copy_host_from_base() {
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    copy_host_from_base();
    url_.port_ = base_->port_;
  }
  void set_host(detail::Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.serialized);
  }
  void set_empty_host() {
    url_.host_kind_ = HostKind::empty;
    url_.host_ = std::string();
  }

  // "To shorten a url's path: ... If url's scheme is "file", path's size is
  // 1, and path[0] is a normalized Windows drive letter, then return.
  // Remove path's last item, if any."
  void shorten_path() {
    std::string& path = url_.path_;
    if (url_.scheme_ == "file" && path.rfind('/') == 0 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }
  void append_segment(std::string_view segment) {
    url_.path_.push_back('/');
    url_.path_.append(segment);
  }
  std::string_view first_segment(const std::string& path) const {
    if (path.empty()) return {};
    std::size_t next = path.find('/', 1);
    return std::string_view(path).substr(1, next == std::string::npos ? next : next - 1);
  }

  // The sub-steps that more than one state runs, or that are long enough to
  // hide the state machine's shape. Each returns failure as the Standard's
  // step does, or the state to go on with.
  Result<void, Failure> parse_host(std::string_view input);
  Result<void, Failure> parse_port(std::string_view digits);
  State continue_from_base_path(int ch);

  std::string_view in_;
  std::ptrdiff_t p_ = 0;
  std::ptrdiff_t n_ = 0;
  const Url* base_;
  Url url_;
};

Result<Url, Failure> Parser::run() {
  // Bytes become code points first, as they do before a JavaScript URL
  // constructor sees the text, so a tab or newline inside a broken UTF-8
  // sequence cannot join its bytes.
  // Each maximal ill-formed subsequence becomes U+FFFD, as the Encoding
  // Standard's UTF-8 decoder does.
  std::string well_formed;
  if (!utf8::is_valid(in_)) {
    well_formed = utf8::replace_ill_formed(in_);
    in_ = well_formed;
  }
  // 2.-3. Remove any leading and trailing C0 control or space, and all ASCII
  // tab or newline, from input.
  while (!in_.empty() && static_cast<unsigned char>(in_.front()) <= 0x20) in_.remove_prefix(1);
  while (!in_.empty() && static_cast<unsigned char>(in_.back()) <= 0x20) in_.remove_suffix(1);
  std::string cleaned;
  bool has_tab_or_newline = false;
  for (char ch : in_) has_tab_or_newline |= ch == '\t' || ch == '\n' || ch == '\r';
  if (has_tab_or_newline) {
    cleaned.reserve(in_.size());
    for (char ch : in_) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    }
    in_ = cleaned;
  }
  n_ = static_cast<std::ptrdiff_t>(in_.size());

  // 4.-9. state is scheme start state; buffer is the empty string;
  // atSignSeen, insideBrackets, and passwordTokenSeen are false; pointer
  // points at input's first code point.
  State state = State::scheme_start;
  std::string buffer;
  buffer.reserve(in_.size());  // no segment or host outgrows the input
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (p_ = 0;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::scheme_start:
        // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set
        // state to scheme state.
        if (is_alpha(ch)) {
          buffer.push_back(to_lower_ascii(static_cast<char>(ch)));
          state = State::scheme;
        } else {
          // 2. Otherwise, set state to no scheme state and decrease pointer
          // by 1.
          state = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or
        // U+002E (.), append c, lowercased, to buffer.
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer.push_back(to_lower_ascii(static_cast<char>(ch)));
        } else if (ch == ':') {
          // 2. Otherwise, if c is U+003A (:), then: set url's scheme to
          // buffer; set buffer to the empty string.
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme_ == "file") {
            // "If url's scheme is "file", then ... set state to file state."
            state = State::file;
          } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // "Otherwise, if url is special, base is non-null, and base's
            // scheme is url's scheme: set state to special relative or
            // authority state."
            state = State::special_relative_or_authority;
          } else if (url_.special_) {
            // "Otherwise, if url is special, set state to special authority
            // slashes state."
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            // "Otherwise, if remaining starts with an U+002F (/), set state
            // to path or authority state and increase pointer by 1."
            state = State::path_or_authority;
            ++p_;
          } else {
            // "Otherwise, set url's path to the empty string and set state
            // to opaque path state."
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // 3. Otherwise: set buffer to the empty string, state to no scheme
          // state, and start over (from the first code point in input).
          buffer.clear();
          state = State::no_scheme;
          p_ = -1;
        }
        break;

      case State::no_scheme:
        // 1. If base is null, or base has an opaque path and c is not U+0023
        // (#), missing-scheme-non-relative-URL validation error, return
        // failure.
        if (base_ == nullptr) return fail(StandardError::missing_scheme_non_relative_url);
        if (base_->opaque_path_ && ch != '#') {
          return fail(StandardError::missing_scheme_non_relative_url_opaque_base);
        }
        if (base_->opaque_path_) {
          // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set
          // url's scheme to base's scheme, url's path to base's path, url's
          // query to base's query, url's fragment to the empty string, and
          // set state to fragment state.
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          // 3. Otherwise, if base's scheme is not "file", set state to
          // relative state and decrease pointer by 1.
          state = State::relative;
          --p_;
        } else {
          // 4. Otherwise, set state to file state and decrease pointer by 1.
          state = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
        // state to special authority ignore slashes state and increase
        // pointer by 1.
        if (ch == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          // 2. Otherwise, set state to relative state and decrease pointer by 1.
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        // 1. If c is U+002F (/), then set state to authority state.
        // 2. Otherwise, set state to path state, and decrease pointer by 1.
        if (ch == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        // 2. Set url's scheme to base's scheme.
        set_scheme(base_->scheme_);
        if (ch == '/') {
          // 3. If c is U+002F (/), then set state to relative slash state.
          state = State::relative_slash;
        } else if (special_backslash()) {
          // 4. Otherwise, if url is special and c is U+005C (\),
          // invalid-reverse-solidus validation error, set state to relative
          // slash state.
          state = State::relative_slash;
        } else {
          // 5. Otherwise: set url's username, password, host, port, path and
          // query to base's, and go on from base's path.
          copy_authority_from_base();
          state = continue_from_base_path(ch);
        }
        break;

      case State::relative_slash:
        if (url_.special_ && (ch == '/' || ch == '\\')) {
          // 1. If url is special and c is U+002F (/) or U+005C (\), then set
          // state to special authority ignore slashes state.
          state = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
          // 2. Otherwise, if c is U+002F (/), then set state to authority
          // state.
          state = State::authority;
        } else {
          // 3. Otherwise, set url's username, password, host and port to
          // base's, state to path state, and then, decrease pointer by 1.
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
        // state to special authority ignore slashes state and increase
        // pointer by 1.
        // 2. Otherwise, special-scheme-missing-following-solidus validation
        // error, set state to special authority ignore slashes state and
        // decrease pointer by 1.
        state = State::special_authority_ignore_slashes;
        if (ch == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        // 1. If c is neither U+002F (/) nor U+005C (\), then set state to
        // authority state and decrease pointer by 1.
        // 2. Otherwise, special-scheme-missing-following-solidus validation
        // error.
        if (ch != '/' && ch != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (ch == '@') {
          // 1. If c is U+0040 (@), then: ... if atSignSeen is true, then
          // prepend "%40" to buffer; set atSignSeen to true.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // 4. For each codePoint in buffer: the first U+003A (:) starts the
          // password; everything else is UTF-8 percent-encoded using the
          // userinfo percent-encode set and appended to the username or the
          // password.
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), detail::kUserinfo);
          }
          // 5. Set buffer to the empty string.
          buffer.clear();
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
          // 2. Otherwise, if one of the following is true: c is the EOF code
          // point, U+002F (/), U+003F (?), or U+0023 (#); url is special and
          // c is U+005C (\); then:
          // 1. If atSignSeen is true and buffer is the empty string,
          // host-missing validation error, return failure.
          if (at_sign_seen && buffer.empty()) return fail(StandardError::host_missing);
          // 2. Decrease pointer by buffer's code point length + 1, set
          // buffer to the empty string, and set state to host state.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          // 3. Otherwise, append c to buffer.
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::host:
        if (ch == ':' && !inside_brackets) {
          // 2. Otherwise, if c is U+003A (:) and insideBrackets is false,
          // then: if buffer is the empty string, host-missing validation
          // error, return failure.
          if (buffer.empty()) return fail(StandardError::host_missing);
          // 3.-4. Let host be the result of host parsing buffer ... Set url's
          // host to host, buffer to the empty string, and state to port
          // state.
          if (auto parsed = parse_host(buffer); !parsed) return parsed.error();
          buffer.clear();
          state = State::port;
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
          // 3. Otherwise, if one of the following is true: c is the EOF code
          // point, U+002F (/), U+003F (?), or U+0023 (#); url is special and
          // c is U+005C (\); then decrease pointer by 1, and then:
          --p_;
          // 1. If url is special and buffer is the empty string,
          // host-missing validation error, return failure.
          if (url_.special_ && buffer.empty()) return fail(StandardError::host_missing);
          // 3.-5. Let host be the result of host parsing buffer ... Set url's
          // host to host, buffer to the empty string, and state to path
          // start state.
          if (auto parsed = parse_host(buffer); !parsed) return parsed.error();
          buffer.clear();
          state = State::path_start;
        } else {
          // 4. Otherwise: if c is U+005B ([), then set insideBrackets to
          // true; if c is U+005D (]), then set insideBrackets to false;
          // append c to buffer.
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::port:
        if (is_digit(ch)) {
          // 1. If c is an ASCII digit, append c to buffer.
          buffer.push_back(static_cast<char>(ch));
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
          // 2. Otherwise, if one of the following is true: c is the EOF code
          // point, U+002F (/), U+003F (?), or U+0023 (#); url is special and
          // c is U+005C (\); then:
          if (!buffer.empty()) {
            // 1. If buffer is not the empty string: ... set url's port ...;
            // set buffer to the empty string.
            if (auto parsed = parse_port(buffer); !parsed) return parsed.error();
            buffer.clear();
          }
          // 3. Set state to path start state and decrease pointer by 1.
          state = State::path_start;
          --p_;
        } else {
          // 3. Otherwise, port-invalid validation error, return failure.
          return fail(StandardError::port_invalid);
        }
        break;

      case State::file:
        // 1.-2. Set url's scheme to "file" and url's host to the empty
        // string.
        set_scheme("file");
        set_empty_host();
        if (ch == '/' || ch == '\\') {
          // 3. If c is U+002F (/) or U+005C (\), then set state to file slash
          // state.
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          // 4. Otherwise, if base is non-null and base's scheme is "file":
          // set url's host to base's host, url's path to a clone of base's
          // path, and url's query to base's query, and go on from base's
          // path.
          copy_host_from_base();
          state = continue_from_base_path(ch);
        } else {
          // 5. Otherwise, set state to path state, and decrease pointer by 1.
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (ch == '/' || ch == '\\') {
          // 1. If c is U+002F (/) or U+005C (\), then set state to file host
          // state.
          state = State::file_host;
        } else {
          // 2. Otherwise: if base is non-null and base's scheme is "file",
          // then: set url's host to base's host. If the code point substring
          // from pointer to the end of input does not start with a Windows
          // drive letter and base's path[0] is a normalized Windows drive
          // letter, then append base's path[0] to url's path.
          if (base_ != nullptr && base_->scheme_ == "file") {
            copy_host_from_base();
            std::string_view first = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                is_normalized_windows_drive_letter(first)) {
              append_segment(first);
            }
          }
          // Set state to path state, and decrease pointer by 1.
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F
          // (?), or U+0023 (#), then decrease pointer by 1 and then:
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // 1. If state override is not given and buffer is a Windows drive
            // letter, file-invalid-Windows-drive-letter-host validation
            // error, set state to path state. (buffer is not reset here and
            // instead used in the path state.)
            state = State::path;
          } else if (buffer.empty()) {
            // 2. Otherwise, if buffer is the empty string, then: set url's
            // host to the empty string; set state to path start state.
            set_empty_host();
            state = State::path_start;
          } else {
            // 3. Otherwise: let host be the result of host parsing buffer
            // with url is not special; if host is failure, then return
            // failure. If host is "localhost", then set host to the empty
            // string. Set url's host to host, buffer to the empty string and
            // state to path start state.
            if (auto parsed = parse_host(buffer); !parsed) return parsed.error();
            if (url_.host_ == "localhost") set_empty_host();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          // 2. Otherwise, append c to buffer.
          buffer.push_back(static_cast<char>(ch));
        }
        break;

      case State::path_start:
        if (url_.special_) {
          // 1. If url is special, then: set state to path state; if c is
          // neither U+002F (/) nor U+005C (\), then decrease pointer by 1.
          state = State::path;
          if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
          // 2. Otherwise, if state override is not given and c is U+003F
          // (?), set url's query to the empty string and state to query
          // state.
          url_.query_ = std::string();
          state = State::query;
        } else if (ch == '#') {
          // 3. Otherwise, if state override is not given and c is U+0023
          // (#), set url's fragment to the empty string and state to
          // fragment state.
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (ch != kEof) {
          // 4. Otherwise, if c is not the EOF code point: set state to path
          // state; if c is not U+002F (/), then decrease pointer by 1.
          state = State::path;
          if (ch != '/') --p_;
        }
        break;

      case State::path:
        if (ch == kEof || ch == '/' || special_backslash() || ch == '?' || ch == '#') {
          // 1. If one of the following is true: c is the EOF code point or
          // U+002F (/); url is special and c is U+005C (\); state override
          // is not given and c is U+003F (?) or U+0023 (#); then:
          const bool slash = ch == '/' || special_backslash();
          if (is_double_dot(buffer)) {
            // 2. If buffer is a double-dot URL path segment, then: shorten
            // url's path. If neither c is U+002F (/), nor url is special and
            // c is U+005C (\), append the empty string to url's path.
            shorten_path();
            if (!slash) append_segment("");
          } else if (is_single_dot(buffer) && !slash) {
            // 3. Otherwise, if buffer is a single-dot URL path segment and if
            // neither c is U+002F (/), nor url is special and c is U+005C
            // (\), append the empty string to url's path.
            append_segment("");
          } else if (!is_single_dot(buffer)) {
            // 4. Otherwise, if buffer is not a single-dot URL path segment,
            // then: if url's scheme is "file", url's path is empty, and
            // buffer is a Windows drive letter, then replace the second code
            // point in buffer with U+003A (:). Append buffer to url's path.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            append_segment(buffer);
          }
          // 5. Set buffer to the empty string.
          buffer.clear();
          if (ch == '?') {
            // 6. If c is U+003F (?), then set url's query to the empty
            // string and state to query state.
            url_.query_ = std::string();
            state = State::query;
          } else if (ch == '#') {
            // 7. If c is U+0023 (#), then set url's fragment to the empty
            // string and state to fragment state.
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // 2. Otherwise, UTF-8 percent-encode c using the path
          // percent-encode set and append the result to buffer. (The whole
          // run up to the next segment end at once.)
          std::ptrdiff_t end = p_ + 1;
          while (end < n_) {
            const char next = in_[static_cast<std::size_t>(end)];
            if (next == '/' || next == '?' || next == '#' || (url_.special_ && next == '\\')) break;
            ++end;
          }
          append_encoded(
              buffer, in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)),
              detail::kPath);
          p_ = end - 1;
        }
        break;

      case State::opaque_path:
        if (ch == '?') {
          // 1. If c is U+003F (?), then set url's query to the empty string
          // and state to query state.
          url_.query_ = std::string();
          state = State::query;
        } else if (ch == '#') {
          // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the
          // empty string and state to fragment state.
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (ch == ' ') {
          // 3. Otherwise, if c is U+0020 SPACE: if remaining starts with
          // U+003F (?) or U+0023 (#), then append "%20" to url's path;
          // otherwise, append U+0020 SPACE to url's path. (A plain space
          // there would be lost as trailing space once the query and
          // fragment were gone and the text parsed again.)
          const std::string_view rest = remaining();
          url_.path_ += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else if (ch != kEof) {
          // 4. Otherwise, if c is not the EOF code point: UTF-8
          // percent-encode c using the C0 control percent-encode set and
          // append the result to url's path.
          append_encoded(url_.path_, static_cast<unsigned char>(ch), detail::kC0Control);
        }
        break;

      case State::query:
        if (ch == '#') {
          // "If c is U+0023 (#), then set url's fragment to the empty string
          // and state to fragment state."
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (ch != kEof) {
          // Percent-encode with the special-query percent-encode set if url
          // is special, the query percent-encode set otherwise, and append
          // to url's query. (Byte by byte gives the same result as the
          // Standard's buffer, since the input is UTF-8.)
          append_encoded(*url_.query_, static_cast<unsigned char>(ch),
                         url_.special_ ? detail::kSpecialQuery : detail::kQuery);
        }
        break;

      case State::fragment:
        // 1. If c is not the EOF code point: UTF-8 percent-encode c using the
        // fragment percent-encode set and append the result to url's
        // fragment.
        if (ch != kEof) {
          append_encoded(*url_.fragment_, static_cast<unsigned char>(ch), detail::kFragment);
        }
        break;
    }
    // "If after a run pointer points to the EOF code point, go to the next
    // step. Otherwise, increase pointer by 1 and continue with the state
    // machine."
    if (p_ >= n_) break;
  }
  return std::move(url_);
}

// The host state's and the file host state's common step: "Let host be the
// result of host parsing buffer with url is not special. If host is failure,
// then return failure. Set url's host to host."
Result<void, Failure> Parser::parse_host(std::string_view input) {
  auto host = detail::parse_host(input, !url_.special_);
  if (!host) return Unexpected<Failure>(host.error());
  set_host(std::move(*host));
  return {};
}

// The port state's step for a buffer of one or more ASCII digits: "Let port
// be the mathematical integer value that is represented by buffer in radix-10
// using ASCII digits for digits with values 0 through 9. If port is greater
// than 2^16 − 1, port-out-of-range validation error, return failure. Set url's
// port to null, if port is url's scheme's default port; otherwise to port."
Result<void, Failure> Parser::parse_port(std::string_view digits) {
  // Leading zeros add nothing, however many there are; more than five
  // significant digits are out of range without being read.
  const std::size_t first = digits.find_first_not_of('0');
  const std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
  if (significant.size() > 5) return fail(StandardError::port_out_of_range);
  unsigned port = 0;
  std::from_chars(significant.data(), significant.data() + significant.size(), port);
  if (port > 65535) return fail(StandardError::port_out_of_range);
  const SpecialScheme* special = find_special(url_.scheme_);
  if (special != nullptr && special->default_port == static_cast<int>(port)) {
    url_.port_.reset();
  } else {
    url_.port_ = static_cast<std::uint16_t>(port);
  }
  return {};
}

// What the relative state (step 5) and the file state (step 4) do alike once
// url has base's host: set url's path to a clone of base's path and url's
// query to base's query, then
// 1. If c is U+003F (?), then set url's query to the empty string, and state
//    to query state.
// 2. Otherwise, if c is U+0023 (#), set url's fragment to the empty string
//    and state to fragment state.
// 3. Otherwise, if c is not the EOF code point: set url's query to null,
//    shorten url's path, set state to path state and decrease pointer by 1.
//    (The file state shortens it only if the code point substring from
//    pointer to the end of input does not start with a Windows drive letter,
//    and otherwise sets url's path to « ».)
Parser::State Parser::continue_from_base_path(int ch) {
  // Room for the segments the path state appends, so the clone is the
  // path's only allocation.
  url_.path_.reserve(base_->path_.size() + in_.size() + 1);
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (ch == '?') {
    url_.query_ = std::string();
    return State::query;
  }
  if (ch == '#') {
    url_.fragment_ = std::string();
    return State::fragment;
  }
  // At the EOF code point url is complete and the run ends; the state
  // returned is never entered.
  if (ch == kEof) return State::path;
  url_.query_.reset();
  if (url_.scheme_ == "file" && starts_with_windows_drive_letter(rest_from_pointer())) {
    url_.path_.clear();
  } else {
    shorten_path();
  }
  --p_;
  return State::path;
}

Result<Url, Failure> Url::parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

Result<Url, Failure> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return parsed_base;
  return parse(input, &*parsed_base);
}

// The URL serializer, without exclude fragment.
std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + path_.size() + (host_ ? host_->size() : 0) + 16);
  // 1. Let output be url's scheme and U+003A (:) concatenated.
  out += scheme_;
  out.push_back(':');
  if (host_) {
    // 2. If url's host is non-null: append "//"; if url includes
    // credentials, append username, ":" and password when non-empty, and
    // "@"; append url's host, serialized; if url's port is non-null, append
    // ":" followed by url's port, serialized.
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // 3. If url's host is null, url does not have an opaque path, url's
    // path's size is greater than 1, and url's path[0] is the empty string,
    // then append U+002F (/) followed by U+002E (.) to output.
    out += "/.";
  }
  // 4. Append the result of URL path serializing url to output.
  out += path_;
  // 5.-6. Query and fragment, each with its leading marker when non-null.
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string_view Url::hostname() const {
  return host_ ? std::string_view(*host_) : std::string_view();
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // "1. ... 2. Let pathURL be the result of parsing the result of URL path
    // serializing url. 3. If pathURL is failure, then return a new opaque
    // origin. 4. If pathURL's scheme is "http", "https", or "file", then
    // return pathURL's origin. 5. Return a new opaque origin."
    auto path_url = parse(path_);
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https" ||
                     path_url->scheme_ == "file")) {
      return path_url->origin();
    }
    return "null";
  }
  // "ftp", "http", "https", "ws", "wss": return the tuple origin (url's
  // scheme, url's host, url's port, null), serialized.
  if (special_ && scheme_ != "file") {
    std::string out = scheme_ + "://" + *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  // "file" and everything else: a new opaque origin, serialized as "null".
  return "null";
}

}  // namespace norwen::url
