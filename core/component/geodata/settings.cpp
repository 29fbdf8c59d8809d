/*
 * Defines the process-wide geodata settings, with each text held as an immutable shared string.
 */
#include "core/component/geodata/settings.hpp"

namespace core::component::geodata {

TextSetting::TextSetting(std::string initial) : value_(std::make_shared<const std::string>(std::move(initial))) {}

// The copy stays valid when another thread stores a new value.
std::string TextSetting::Load() const { return *value_.load(); }

void TextSetting::Store(std::string value) { value_.store(std::make_shared<const std::string>(std::move(value))); }

std::atomic<bool> GeodataMode{false};
TextSetting geodataLoaderName{"memconservative"};
TextSetting GeoIpUrl;
TextSetting GeoSiteUrl;
TextSetting MmdbUrl;

}  // namespace core::component::geodata
