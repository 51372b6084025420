#pragma once
// The toolkit's own texts (the context menus of text fields, the file chooser, GTK's stock
// labels) in the interface's language rather than the system's.
//
// GTK translates through gettext at the moment a text is shown, so pointing gettext's language
// list (LANGUAGE) at "fr" or "en" is enough: menus and dialogs built afterwards speak it. The C
// library ignores that list in the plain "C" locale, so the messages category moves to
// "C.UTF-8" then (it changes nothing else).

#include <string_view>

namespace brelo {

// Makes the toolkit's texts follow `code` ("fr" or "en") from now on.
void applyToolkitLanguage(std::string_view code);
// Applies `Langue::current()` now and after every change of it, for the life of the process.
void followLanguageInToolkit();

}  // namespace brelo
