#pragma once
// Real pointer input through the X server's test extension (press, move, release), for tests that
// need the server to see a button held: a drag from one window to another. Apart from the tests'
// other headers, as X's own macros clash with them.

namespace brelo::testing {

void xPointerMove(int rootX, int rootY);
void xPointerButton(bool press);

}  // namespace brelo::testing
