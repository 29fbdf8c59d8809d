// The language start-up: the languages on offer are the files carried inside the program and
// the files "*.lang" in the folder "lang" beside it; an outside file may take the place of a
// carried language only while the file "lang/.unlock" exists. The language of the settings
// ("lang") becomes current; one that is not a language tag is replaced by English there.
//
//   second::initI18n();   // start-up; a failure ends the program with exit code 2
#pragma once

#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "i18n/i18n.hpp"

namespace tray::app::bridge::start::second {

// Lists the languages on offer, carried ones first (in name order), then the outside ones
// (in file-name order) from langDir.
core::Result<std::vector<i18n::Lang>> listLanguages(const std::string& langDir);

// Starts the localisation with the settings' language and the languages of listLanguages for
// ExeDir/lang; an error is returned as it is.
core::Status startI18n();

// startI18n, ending the program (exit code 2) with the error logged when it fails.
void initI18n();

}  // namespace tray::app::bridge::start::second
