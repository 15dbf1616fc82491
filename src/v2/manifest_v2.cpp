#include "mirrowpine_manifest/manifest_v2.hpp"

#include "lib/json_record.hpp"
#include "lib/record_text.hpp"
#include "mirrowpine_manifest/url_template.hpp"
#include "v2/manifest_v2_schema.hpp"

namespace mirrowpine_manifest {

std::expected<ManifestV2, JsonError> ManifestV2::from_json(std::string_view text) {
  return detail::read_document<ManifestV2>(text);
}

std::string ManifestV2::to_json() const { return detail::write_document(*this); }

std::optional<std::string> ManifestV2::catalog_url(std::string_view namespace_) const {
  if (!catalog_url_template) return std::nullopt;
  return render_catalog_url(*catalog_url_template, namespace_);
}

std::string ManifestV2::catalog_url_or_default(std::string_view namespace_) const {
  return render_catalog_url(catalog_url_template.value_or(std::string(DEFAULT_CATALOG_URL_TEMPLATE)),
                            namespace_);
}

void ManifestV2::use_convention_urls() {
  shard_url_template = CONVENTION_SHARD_URL_TEMPLATE;
  catalog_url_template.reset();
}

bool ManifestV2::uses_convention_urls() const {
  return shard_url_template == CONVENTION_SHARD_URL_TEMPLATE && !catalog_url_template;
}

std::string BootPackV2::to_string() const { return detail::record_text(*this); }
std::string ManifestV2::to_string() const { return detail::record_text(*this); }

}  // namespace mirrowpine_manifest
