#pragma once

#include <string>

// The first page of an Access database as the Windows desk's Client.mdb begins: the magic, the
// engine's name and its version byte, the rest of the page filled with a fixed pattern. Enough for
// anything that only looks at the signature; no reader could open it as a database.
enum class AccessEngine { Jet3, Jet4, Ace12 };
std::string AccessSignaturePage(AccessEngine engine);
