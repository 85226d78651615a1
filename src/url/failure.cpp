/*
 * Turns the detailed errors of URL parsing into a short, fixed set of failures and gives each
 * failure its English text. The table folds 21 errors into eight failures, so several errors share
 * one text. Lookup is by position: an error's numeric value is its row, which holds only while the
 * rows follow the enum's order, and that is checked at compile time.
 */
#include "url/failure.h"

#include <array>
#include <utility>

namespace norwen::url {
namespace detail {
namespace {

using enum StandardError;

// Every failure the parser can end with, and the address error text it is
// reported as. A missing scheme is told apart by its base, since the two
// cases read differently to the person who set the address.
constexpr std::array<std::pair<StandardError, Failure>, 21> kFailureTable{{
    {missing_scheme_non_relative_url, Failure::relative_url_without_base},
    {missing_scheme_non_relative_url_opaque_base, Failure::relative_url_with_opaque_base},
    {host_missing, Failure::empty_host},
    {host_invalid_code_point, Failure::invalid_domain_character},
    {domain_invalid_code_point, Failure::invalid_domain_character},
    {domain_to_ascii, Failure::invalid_international_domain_name},
    {port_out_of_range, Failure::invalid_port_number},
    {port_invalid, Failure::invalid_port_number},
    {ipv4_too_many_parts, Failure::invalid_ipv4_address},
    {ipv4_non_numeric_part, Failure::invalid_ipv4_address},
    {ipv4_out_of_range_part, Failure::invalid_ipv4_address},
    {ipv6_unclosed, Failure::invalid_ipv6_address},
    {ipv6_invalid_compression, Failure::invalid_ipv6_address},
    {ipv6_too_many_pieces, Failure::invalid_ipv6_address},
    {ipv6_multiple_compression, Failure::invalid_ipv6_address},
    {ipv6_invalid_code_point, Failure::invalid_ipv6_address},
    {ipv6_too_few_pieces, Failure::invalid_ipv6_address},
    {ipv4_in_ipv6_too_many_pieces, Failure::invalid_ipv6_address},
    {ipv4_in_ipv6_invalid_code_point, Failure::invalid_ipv6_address},
    {ipv4_in_ipv6_out_of_range_part, Failure::invalid_ipv6_address},
    {ipv4_in_ipv6_too_few_parts, Failure::invalid_ipv6_address},
}};

// Compares each row's own error with its position. A row left out is caught too: the array keeps
// its 21 elements, so the last one is zero-filled and its error reads 0 where 20 is expected.
constexpr bool table_is_in_enum_order() {
  for (std::size_t i = 0; i < kFailureTable.size(); ++i) {
    if (static_cast<std::size_t>(kFailureTable[i].first) != i) return false;
  }
  return true;
}
static_assert(table_is_in_enum_order(), "one row per StandardError, in order");

}  // namespace

// Indexes without a range check, so `error` must have a row: a new enumerator needs one at its own
// position, and a larger array size. For example, port_out_of_range has the value 6, and row 6
// gives invalid_port_number.
Failure failure_for(StandardError error) {
  return kFailureTable[static_cast<std::size_t>(error)].second;
}

}  // namespace detail

// The views returned refer to string literals, so they stay valid for the whole run.
std::string_view describe(Failure failure) {
  switch (failure) {
    case Failure::relative_url_without_base:
      return "relative URL without a base";
    case Failure::relative_url_with_opaque_base:
      return "relative URL with a cannot-be-a-base base";
    case Failure::empty_host:
      return "empty host";
    case Failure::invalid_domain_character:
      return "invalid domain character";
    case Failure::invalid_international_domain_name:
      return "invalid international domain name";
    case Failure::invalid_port_number:
      return "invalid port number";
    case Failure::invalid_ipv4_address:
      return "invalid IPv4 address";
    case Failure::invalid_ipv6_address:
      return "invalid IPv6 address";
  }
  // Reached only by a value that matches no case above.
  return "invalid international domain name";
}

}  // namespace norwen::url
