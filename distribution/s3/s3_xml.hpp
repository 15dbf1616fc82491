// The few XML documents S3 exchanges, read and written by hand: error
// bodies, ListObjectsV2 pages, multipart initiate/complete and batch delete.
//
// The reader is deliberately small and bounded: it walks one document of at
// most the size its caller allows, to a depth of 16, and yields the text of
// each leaf element with its path ("ListBucketResult/Contents/Key").
// Attributes are skipped, the five predefined entities and character
// references are decoded, CDATA is taken as text; a DOCTYPE (and with it any
// entity definition) is refused, as is anything malformed.  The S3 readers
// then pick out the elements they know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "s3/s3_error.hpp"

namespace mirrowpine_manifest::tool::s3 {

struct XmlLeaf {
  std::string path;  // element names from the root, joined by '/'
  std::string text;  // decoded
};

// The leaves of `document`, at most `max_leaves` of them.
Result<std::vector<XmlLeaf>> read_xml_leaves(std::string_view document, std::size_t max_leaves);

// Text as XML character data: & < > " ' escaped.
std::string xml_escaped(std::string_view text);

// <Error><Code>...</Code><Message>...</Message></Error>, each cut to 256
// bytes; nothing when the body is not such a document.
struct StoreErrorBody {
  std::string code;
  std::string message;
};
std::optional<StoreErrorBody> read_error_body(std::string_view document);

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // as sent, quotes removed
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string next_continuation_token;
};
Result<ListPage> read_list_page(std::string_view document);

// The UploadId of an InitiateMultipartUploadResult.
Result<std::string> read_upload_id(std::string_view document);

// The keys a DeleteResult reports as not deleted, with the store's code and
// message for each.
struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};
Result<std::vector<DeleteFailure>> read_delete_result(std::string_view document);

// <Delete><Quiet>true</Quiet><Object><Key>...</Key></Object>...</Delete>
std::string delete_request(std::span<const std::string> keys);

struct CompletedPart {
  int number = 0;
  std::string etag;  // as the store sent it, quotes included
};
// <CompleteMultipartUpload><Part>...</Part>...</CompleteMultipartUpload>
std::string complete_request(std::span<const CompletedPart> parts);

}  // namespace mirrowpine_manifest::tool::s3
