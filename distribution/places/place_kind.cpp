// What a place string names, from its text.
#include <mirrowpine_manifest/distribution/place.hpp>

#include "places/origin.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::distribution {

PlaceKind place_kind(std::string_view place) {
  if (place.starts_with("http://") || place.starts_with("https://")) return PlaceKind::http;
  if (tool::s3::is_s3_url(place)) return PlaceKind::s3;
  if (tool::looks_like_url(place)) return PlaceKind::unsupported;
  return PlaceKind::local;
}

}  // namespace mirrowpine_manifest::distribution
