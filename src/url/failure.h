// The Standard's names for the validation errors that end parsing, and the
// one table that maps each to a Failure.
#pragma once

#include "url/url.h"

namespace norwen::url::detail {

enum class StandardError {
  missing_scheme_non_relative_url,  // base is null
  missing_scheme_non_relative_url_opaque_base,
  host_missing,
  host_invalid_code_point,
  domain_invalid_code_point,
  domain_to_ascii,
  port_out_of_range,
  port_invalid,
  ipv4_too_many_parts,
  ipv4_non_numeric_part,
  ipv4_out_of_range_part,
  ipv6_unclosed,
  ipv6_invalid_compression,
  ipv6_too_many_pieces,
  ipv6_multiple_compression,
  ipv6_invalid_code_point,
  ipv6_too_few_pieces,
  ipv4_in_ipv6_too_many_pieces,
  ipv4_in_ipv6_invalid_code_point,
  ipv4_in_ipv6_out_of_range_part,
  ipv4_in_ipv6_too_few_parts,
};

Failure failure_for(StandardError error);

}  // namespace norwen::url::detail
