#pragma once
// The words the task tables and the dashboard lists show for a status: the controller, the engine
// and the download queue report it in English ("Pending", "Completed", "Failed: <why>") and
// compare it as such; only what the user sees is translated.
#include <QString>

namespace nimbex {

struct PageContext;

// The status in the user's language where the word is known ("Failed: <why>" keeps its reason),
// the text unchanged otherwise (engine lines such as "Artikel 3/40").
QString status_word(const PageContext& ctx, const QString& status);

}  // namespace nimbex
