// A bounded reader of small XML documents and the S3 documents on top of it.
#include "s3/s3_xml.hpp"

#include <cctype>
#include <charconv>

namespace mirrowpine_manifest::tool::s3 {

namespace {

constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxErrorField = 256;

Result<std::vector<XmlLeaf>> malformed(std::string_view why) {
  return fail(ErrorKind::bad_response, "malformed XML from the store: " + std::string(why));
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Decodes character data; false on an unknown or broken reference.
bool decode_text(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    out += text.substr(0, amp);
    if (amp == std::string_view::npos) return true;
    text.remove_prefix(amp + 1);
    const std::size_t semi = text.find(';');
    if (semi == std::string_view::npos || semi > 10) return false;
    const std::string_view name = text.substr(0, semi);
    text.remove_prefix(semi + 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return false;
      }
      append_utf8(out, code);
    } else {
      return false;
    }
  }
  return true;
}

bool is_name_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || c == '_' || c == '-' || c == '.' || c == ':' || byte >= 0x80;
}

std::string cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::uint64_t read_size(std::string_view text, bool& ok) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = ok && !text.empty() && error == std::errc() && end == text.data() + text.size();
  return value;
}

}  // namespace

Result<std::vector<XmlLeaf>> read_xml_leaves(std::string_view document, std::size_t max_leaves) {
  std::vector<XmlLeaf> leaves;
  std::vector<std::string> open;    // names of the open elements
  std::string path;
  std::string text;                 // character data of the innermost element
  bool has_child = false;           // the innermost element holds an element
  bool seen_root = false;
  std::size_t at = 0;
  while (at < document.size()) {
    const std::size_t lt = document.find('<', at);
    const std::string_view data =
        document.substr(at, lt == std::string_view::npos ? std::string_view::npos : lt - at);
    if (open.empty()) {
      if (data.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return malformed("text outside the root element");
      }
    } else if (!decode_text(data, text)) {
      return malformed("bad character reference");
    }
    if (lt == std::string_view::npos) break;
    std::string_view rest = document.substr(lt);
    if (rest.starts_with("<?")) {
      const std::size_t end = rest.find("?>");
      if (end == std::string_view::npos) return malformed("unterminated declaration");
      at = lt + end + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      const std::size_t end = rest.find("-->");
      if (end == std::string_view::npos) return malformed("unterminated comment");
      at = lt + end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = rest.find("]]>");
      if (end == std::string_view::npos || open.empty()) return malformed("bad CDATA section");
      text += rest.substr(9, end - 9);
      at = lt + end + 3;
      continue;
    }
    if (rest.starts_with("<!")) return malformed("document type declarations are refused");
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return malformed("unterminated tag");
    std::string_view tag = rest.substr(1, gt - 1);
    at = lt + gt + 1;
    if (tag.starts_with('/')) {
      const std::string_view name = tag.substr(1, tag.find_first_of(" \t\r\n") - 1);
      if (open.empty() || open.back() != name) return malformed("mismatched end tag");
      if (!has_child) {
        if (leaves.size() >= max_leaves) return malformed("too many elements");
        leaves.push_back({path, std::move(text)});
      }
      text.clear();
      open.pop_back();
      path.resize(open.empty() ? 0 : path.size() - name.size() - 1);
      has_child = true;  // the parent now holds an element
      continue;
    }
    const bool self_closing = tag.ends_with('/');
    if (self_closing) tag.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
    const std::string_view name = tag.substr(0, name_end);
    if (name.empty()) return malformed("bad element name");
    if (open.empty() && seen_root) return malformed("a second root element");
    if (open.size() >= kMaxDepth) return malformed("elements nested too deep");
    seen_root = true;
    text.clear();
    if (!open.empty()) path += '/';
    path += name;
    if (self_closing) {
      if (leaves.size() >= max_leaves) return malformed("too many elements");
      leaves.push_back({path, {}});
      path.resize(open.empty() ? 0 : path.size() - name.size() - 1);
      has_child = true;
      continue;
    }
    open.emplace_back(name);
    has_child = false;
  }
  if (!open.empty() || !seen_root) return malformed("the document ends early");
  return leaves;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<StoreErrorBody> read_error_body(std::string_view document) {
  auto leaves = read_xml_leaves(document, 64);
  if (!leaves) return std::nullopt;
  StoreErrorBody body;
  bool is_error = false;
  for (auto& leaf : *leaves) {
    if (leaf.path == "Error/Code") {
      body.code = cut(std::move(leaf.text), kMaxErrorField);
      is_error = true;
    } else if (leaf.path == "Error/Message") {
      body.message = cut(std::move(leaf.text), kMaxErrorField);
    }
  }
  if (!is_error) return std::nullopt;
  return body;
}

Result<ListPage> read_list_page(std::string_view document) {
  // A page holds at most 1000 objects of a handful of fields each.
  auto leaves = read_xml_leaves(document, 20'000);
  if (!leaves) return std::unexpected(leaves.error());
  ListPage page;
  bool ok = true;
  bool is_list = false;
  for (auto& leaf : *leaves) {
    const std::string_view path = leaf.path;
    if (!path.starts_with("ListBucketResult/")) continue;
    is_list = true;
    const std::string_view field = path.substr(17);
    if (field == "IsTruncated") {
      page.truncated = leaf.text == "true";
    } else if (field == "NextContinuationToken") {
      page.next_continuation_token = std::move(leaf.text);
    } else if (field == "Contents/Key") {
      page.objects.push_back({std::move(leaf.text), 0, {}});
    } else if (field == "Contents/Size" && !page.objects.empty()) {
      page.objects.back().size = read_size(leaf.text, ok);
    } else if (field == "Contents/ETag" && !page.objects.empty()) {
      std::string_view etag = leaf.text;
      if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
      }
      page.objects.back().etag = etag;
    }
  }
  if (!is_list || !ok) return fail(ErrorKind::bad_response, "the store's listing is malformed");
  if (page.truncated && page.next_continuation_token.empty()) {
    return fail(ErrorKind::bad_response, "the store's listing is truncated but gives no token");
  }
  return page;
}

Result<std::string> read_upload_id(std::string_view document) {
  auto leaves = read_xml_leaves(document, 64);
  if (!leaves) return std::unexpected(leaves.error());
  for (auto& leaf : *leaves) {
    if (leaf.path == "InitiateMultipartUploadResult/UploadId" && !leaf.text.empty() &&
        leaf.text.size() <= 1024) {
      return std::move(leaf.text);
    }
  }
  return fail(ErrorKind::bad_response, "the store's answer to a multipart upload has no UploadId");
}

Result<std::vector<DeleteFailure>> read_delete_result(std::string_view document) {
  auto leaves = read_xml_leaves(document, 20'000);
  if (!leaves) return std::unexpected(leaves.error());
  std::vector<DeleteFailure> failures;
  bool is_result = false;
  for (auto& leaf : *leaves) {
    if (leaf.path.starts_with("DeleteResult")) is_result = true;
    if (leaf.path == "DeleteResult/Error/Key") {
      failures.push_back({std::move(leaf.text), {}, {}});
    } else if (leaf.path == "DeleteResult/Error/Code" && !failures.empty()) {
      failures.back().code = cut(std::move(leaf.text), kMaxErrorField);
    } else if (leaf.path == "DeleteResult/Error/Message" && !failures.empty()) {
      failures.back().message = cut(std::move(leaf.text), kMaxErrorField);
    }
  }
  if (!is_result) {
    // A quiet delete of keys that all went may answer with an empty root.
    if (document.find("DeleteResult") == std::string_view::npos) {
      return fail(ErrorKind::bad_response, "the store's answer to a batch delete is malformed");
    }
  }
  return failures;
}

std::string delete_request(std::span<const std::string> keys) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys) out += "<Object><Key>" + xml_escaped(key) + "</Key></Object>";
  out += "</Delete>";
  return out;
}

std::string complete_request(std::span<const CompletedPart> parts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
  for (const CompletedPart& part : parts) {
    out += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" +
           xml_escaped(part.etag) + "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

}  // namespace mirrowpine_manifest::tool::s3
