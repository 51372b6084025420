#pragma once
// What a drop of files on the conversation hands on: the local files among the dropped items.
// The items come from another program (a file manager, a browser): each is a URI of the
// text/uri-list, read as hostile input.

#include <string>
#include <string_view>
#include <vector>

namespace brelo {

// The URIs of a text/uri-list: one per line (CR LF or LF), comment lines ("#…") and empty lines
// left out, each line trimmed of surrounding blanks.
std::vector<std::string> parseUriList(std::string_view list);

// The dropped items to send, in their order: local "file:" URIs (no other host than localhost)
// that name an existing regular file, each once. Folders, devices, sockets, missing files,
// other schemes, relative or malformed URIs and names holding a NUL are left out. The paths
// are only ever handed to file APIs, never to a shell.
std::vector<std::string> droppedFiles(const std::vector<std::string>& uris);

}  // namespace brelo
