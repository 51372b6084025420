# Writes the desktop entry of the program at install time: the application id's .desktop file with
# the handler of the application's own link scheme (x-scheme-handler/levarlette), launching the
# program that was built. Development addresses of the homeserver (BRELO_HOMESERVER_ADDRESS,
# BRELO_SERVER_NAME) set in the installer's environment are kept in the launch command, so that a
# link opened while no instance runs starts one against the same server.
#
#   cmake --install build --component desktop-entry --prefix ~/.local/share
#
# writes ~/.local/share/applications/fr.levarlette.LeVarlette.desktop (its icon, installed beside it by
# runner/CMakeLists.txt, goes to ~/.local/share/icons/hicolor/scalable/apps).
set(entry_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/applications")
file(MAKE_DIRECTORY "${entry_dir}")
# Quoted only when it must be: xdg-open's own reader of desktop entries keeps the quotes.
if(BRELO_PROGRAM MATCHES "^[A-Za-z0-9./_+-]+$")
  set(command "${BRELO_PROGRAM}")
else()
  set(command "\"${BRELO_PROGRAM}\"")
endif()
set(environment "")
foreach(name BRELO_HOMESERVER_ADDRESS BRELO_SERVER_NAME)
  if(DEFINED ENV{${name}})
    # Only plain address characters go into the command line.
    if(NOT "$ENV{${name}}" MATCHES "^[A-Za-z0-9.:/_-]+$")
      message(FATAL_ERROR "${name} holds characters that do not belong in an address")
    endif()
    string(APPEND environment " ${name}=$ENV{${name}}")
  endif()
endforeach()
if(environment)
  set(command "env${environment} ${command}")
endif()
file(WRITE "${entry_dir}/fr.levarlette.LeVarlette.desktop"
"[Desktop Entry]
Type=Application
Name=Brelo
Comment=Messagerie chiffrée
Icon=fr.levarlette.LeVarlette
Exec=${command} %u
Terminal=false
Categories=Network;InstantMessaging;Chat;
MimeType=x-scheme-handler/levarlette;
StartupNotify=true
StartupWMClass=fr.levarlette.LeVarlette
")
message(STATUS "Desktop entry: ${entry_dir}/fr.levarlette.LeVarlette.desktop")
