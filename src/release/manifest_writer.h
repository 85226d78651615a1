// The manifest document written from its records, for the publisher.
#pragma once

#include <string>

#include "base/result.h"
#include "release/manifest.h"

namespace norwen {

// The manifest as a JSON document that read_manifest reads back into an
// equal record: every member written, in declaration order (`serial` only
// when it has one, the chunker, a file's compressed size, its mark, its
// chunk list and the patch list only when there is one), one file entry per
// line, ending with a line feed. The same record always gives the same
// bytes. Fails with `bad_manifest: <member> is not UTF-8 text` when a string
// cannot be written as JSON.
Result<std::string> write_manifest(const Manifest& manifest);

}  // namespace norwen
