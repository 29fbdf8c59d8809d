// The message templates of the language files: text with actions between double braces.
//
//   {{.Name}}                                   the value of Name in the template data
//   {{if eq .Hours "half"}}half an hour{{else}}an hour{{end}}
//   {{if .Error}}failed: {{.Error}}{{end}}      a value that is present and not empty
//
// A field that the data lacks reads "<no value>". Anything else between braces is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace tray::i18n {

using TemplateData = std::map<std::string, core::common::value::Value, std::less<>>;

core::Result<std::string> ExecuteTemplate(std::string_view text, const TemplateData* data);

}  // namespace tray::i18n
