// Filling in a message's named fields, and showing names safely.
//
//   Fill(texts::kCannotOpen, {{"file", name}, {"directory", directory}, {"reason", reason}})
//
// Each "{name}" of the format is replaced by the value of the field of that name. A message of
// console/texts.h names only fields that its one caller gives; a brace that starts no given field
// stays as it is, so that a wrong name shows in the program's own tests, which compare every
// message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace console {

struct Field {
  std::string_view name;
  std::string_view value;
};

std::string Fill(std::string_view format, std::initializer_list<Field> fields);

// `name` (a directory, a user, an argument) as the terminal may show it on one line and a shell
// reads it back, the way ls quotes names for a shell: as it is when it is valid UTF-8 that holds
// nothing the host's shell takes for its own (platform::ShellReadsAsItIs) and no blank at either
// end; otherwise in single quotes, with each byte that may not stand there as $'\n', $'\033' and
// the like: nl<newline>directory is shown 'nl'$'\n''directory', it's as 'it'\''s'.
std::string ForTerminal(std::string_view name);

}  // namespace console
