/* The two libc streams that the private SQLCipher archive refers to under these names
 * (see CMakeLists.txt). SQLCipher only writes to them in its debugging paths. */
#include <stdio.h>

__attribute__((visibility("hidden"))) FILE* brelo_sqlcipher_stdout;
__attribute__((visibility("hidden"))) FILE* brelo_sqlcipher_stderr;

__attribute__((constructor)) static void brelo_sqlcipher_stdio_init(void) {
  brelo_sqlcipher_stdout = stdout;
  brelo_sqlcipher_stderr = stderr;
}
