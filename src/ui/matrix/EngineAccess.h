#pragma once
// What the matrix panel asks of the routing engine, in one place: the level of a unit for
// the meters and the software gain of a destination pair. Every function copes with an
// engine that is not built (no units): it does nothing and says so.
namespace k5::ui {

// Level 0..1 of capture unit `index` / playback unit `index`; 0 when there is none.
double inputLevel(int index);
double outputLevel(int index);
// Number of units built (0 when none).
int inputUnitCount();
int outputUnitCount();

// Sets the software gain of destination columns `firstColumn` and `firstColumn + 1` (the
// playback units firstColumn − 1 and firstColumn). False when either unit or its mixer is
// missing; then nothing is changed.
bool setPairMasterGain(int firstColumn, double gain);

}  // namespace k5::ui

namespace k5::ui {

// The routing model's reference counts (1-based row); they post their notifications.
void addReference(int row);
void removeReference(int row);
// Sets the crosspoint gain (0..100) on the destination's mixer and stores it; false when
// there is no mixer (then nothing is stored).
bool applyGain(int row, int column, float gain);
// The stored crosspoint gain; 0 or missing reads as 100.
float storedGain(int row, int column);
// The stored routing map of the current mode.
bool routeIsOn(int row, int column);

}  // namespace k5::ui
