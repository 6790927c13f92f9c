#include "halyard/base/foundation/app_quit.h"

#include <QCoreApplication>

namespace halyard {

void quitApp(int status) {
  // exit() leaves the loop without asking the windows first, unlike quit().
  QCoreApplication::exit(status);
}

}  // namespace halyard
