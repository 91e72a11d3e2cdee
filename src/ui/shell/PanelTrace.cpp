/*
 * Builds the one-line state trace by reading the live widgets of the main window's panel rather
 * than the session, so it reports what is actually on screen, even while the window is hidden.
 */
#include "ui/shell/PanelTrace.h"

#include <sstream>

#include "ui/matrix/MixerPanel.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/StatusViews.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

std::string describePanel(const AppDelegate& app) {
  const ViewController* vc = app.viewController;
  const MixerPanel* c = vc->mixerPanel;
  // The window may be hidden (closed; routing runs on): what it would show is traced.
  const std::string window = app.window->isVisible() ? " window=shown" : " window=hidden";
  // A missing or hidden panel gives the not-connected label text instead; the window suffix is
  // added in both cases.
  if (!c || c->isHidden()) return "not-connected: " + vc->notConnectedView->label->text().toStdString() + window;
  std::ostringstream out;
  out << "matrix mode=" << c->layout.mode << " routing=" << (c->routingAvailable() ? "on" : "off")
      << " mic-gain=" << c->inputView->micKnob->value() << " inst-gain=" << c->inputView->instKnob->value()
      << " hp-volume=" << c->outputView->hpKnob->value() << " line-volume=" << c->outputView->lineKnob->value();
  const std::pair<const char*, const ToggleButton*> switches[] = {
      {"mic-48v", c->inputView->mic48V},     {"mic-mute", c->inputView->micMute}, {"inst-48v", c->inputView->inst48V},
      {"inst-mute", c->inputView->instMute}, {"hp-mute", c->outputView->hpMute},  {"hp-hi", c->outputView->hpHi},
      {"line-mute", c->outputView->lineMute}};
  // The switches are printed in table order as 1 or 0.
  for (const auto& [name, button] : switches) out << " " << name << "=" << (button->isOn() ? 1 : 0);
  std::size_t chips = 0;
  // routes is the total number of chips in every channel box, skipping null boxes.
  for (const auto& box : c->registry.channelBoxes)
    if (box) chips += box->chips.size();
  out << " routes=" << chips << window;
  return out.str();
}

}  // namespace k5::ui
