#include "release/manifest_writer.h"

#include "base/json_text.h"
#include "base/utf8.h"
#include "release/compressed_form.h"

namespace norwen {
namespace {

// Appends `"name": "value"`, or fails naming the member whose text cannot be
// written faithfully (JSON strings hold Unicode text only).
class Writer {
 public:
  std::string out;

  Status string(std::string_view what, std::string_view text) {
    if (!utf8::is_valid(text)) {
      return Error(ErrorCode::bad_manifest, std::string(what) + " is not UTF-8 text");
    }
    append_json_string(out, text);
    return {};
  }

  Status member(std::string_view name, std::string_view text) {
    key(name);
    return string(name, text);
  }

  void key(std::string_view name) {
    out += "  \"";
    out += name;
    out += "\": ";
  }

  Status string_list(std::string_view name, const std::vector<std::string>& items) {
    key(name);
    if (items.empty()) {
      out += "[]";
      return {};
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += "    ";
      NORWEN_TRY(string(name, items[i]));
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
    return {};
  }
};

}  // namespace

Result<std::string> write_manifest(const Manifest& manifest) {
  Writer w;
  w.out += "{\n";
  w.key("format");
  append_json_number(w.out, manifest.format);
  w.out += ",\n";
  NORWEN_TRY(w.member("version", manifest.version));
  w.out += ",\n";
  if (manifest.serial) {
    w.key("serial");
    append_json_number(w.out, *manifest.serial);
    w.out += ",\n";
  }
  if (manifest.expires) {
    NORWEN_TRY(w.member("expires", *manifest.expires));
    w.out += ",\n";
  }
  NORWEN_TRY(w.member("files_base", manifest.files_base));
  w.out += ",\n";
  NORWEN_TRY(w.member("launch", manifest.launch));
  w.out += ",\n";
  NORWEN_TRY(w.string_list("args", manifest.args));
  w.out += ",\n";

  w.key("files");
  w.out += manifest.files.empty() ? "[" : "[\n";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFileView file = manifest.files[i];
    w.out += "    {\"path\": ";
    NORWEN_TRY(w.string("files path", file.path));
    w.out += ", \"size\": ";
    append_json_number(w.out, file.size);
    w.out += ", \"sha256\": ";
    NORWEN_TRY(w.string("files sha256", file.sha256));
    if (file.zstd) {
      w.out += ", \"";
      w.out += kZstdMember;
      w.out += "\": ";
      append_json_number(w.out, *file.zstd);
    }
    if (file.exec) {
      w.out += ", \"";
      w.out += kExecMember;
      w.out += *file.exec ? "\": true" : "\": false";
    }
    if (const auto list = manifest.chunks.find(i)) {
      if (!list->digests_well_formed)
        return Error(ErrorCode::bad_manifest, "chunks sha256 is not a digest");
      w.out += ", ";
      append_chunk_list(w.out, list->chunks);
      if (!list->forms.empty()) {
        w.out += ", ";
        append_chunk_forms(w.out, list->forms);
      }
    }
    w.out += i + 1 < manifest.files.size() ? "},\n" : "}\n";
  }
  w.out += manifest.files.empty() ? "],\n" : "  ],\n";

  NORWEN_TRY(w.string_list("delete", manifest.obsolete));
  w.out += ",\n";

  w.key("news");
  w.out += manifest.news.empty() ? "[" : "[\n";
  for (std::size_t i = 0; i < manifest.news.size(); ++i) {
    const NewsItem& item = manifest.news[i];
    w.out += "    {\"title\": ";
    NORWEN_TRY(w.string("news title", item.title));
    w.out += ", \"date\": ";
    NORWEN_TRY(w.string("news date", item.date));
    w.out += ", \"url\": ";
    NORWEN_TRY(w.string("news url", item.url));
    w.out += ", \"summary\": ";
    NORWEN_TRY(w.string("news summary", item.summary));
    w.out += i + 1 < manifest.news.size() ? "},\n" : "}\n";
  }
  w.out += manifest.news.empty() ? "],\n" : "  ],\n";

  NORWEN_TRY(w.member("status_url", manifest.status_url));
  w.out += ",\n";
  NORWEN_TRY(w.member("min_launcher", manifest.min_launcher));
  if (manifest.chunker) {
    w.out += ",\n  ";
    NORWEN_TRY(append_chunker(w.out, *manifest.chunker));
  }
  if (!manifest.packs.empty()) {
    w.out += ",\n  ";
    append_packs(w.out, manifest.packs);
  }
  if (!manifest.patches.empty()) {
    w.out += ",\n  ";
    NORWEN_TRY(append_patches(w.out, manifest.patches));
  }
  w.out += "\n}\n";
  return std::move(w.out);
}

}  // namespace norwen
