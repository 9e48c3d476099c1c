#pragma once

// The English text of a C run-time error number, as the association server
// writes it when a thread cannot be started: "Not enough memory" for 12, "No
// or unknown error" for 0 and for any number without a text of its own. The
// texts are fixed (they do not follow the locale). Pure: any thread; the text
// is static.
const char* errnoText(int errnoValue);
