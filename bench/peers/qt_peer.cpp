// Peer for the benchmark: the same nine-entry menu and 128 px icon through
// Qt 5's QSystemTrayIcon. Usage: qt_peer ICON_PNG. "Quit Tavrin" ends it.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QMenu menu;
  menu.addAction("Download Tavrin");
  menu.addAction("Check for Updates");
  menu.addAction("License and Pricing");
  menu.addAction("Status: Linux tray ready")->setEnabled(false);
  menu.addSeparator();
  menu.addAction("Start at login")->setCheckable(true);
  menu.addAction("Support");
  menu.addSeparator();
  QObject::connect(menu.addAction("Quit Tavrin"), &QAction::triggered, &app, &QApplication::quit);
  QSystemTrayIcon tray(QIcon(argc > 1 ? argv[1] : "icon.png"));
  tray.setToolTip("Tavrin");
  tray.setContextMenu(&menu);
  tray.show();
  return app.exec();
}
