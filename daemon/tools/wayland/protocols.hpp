#pragma once
// The wlroots protocols the Wayland helper speaks, described for
// libwayland-client as its scanner would describe them (protocols.cpp):
// screencopy, gamma control and output power management.

#include <wayland-client.h>

namespace zdw {

extern const wl_interface screencopy_manager;  // zwlr_screencopy_manager_v1
extern const wl_interface screencopy_frame;    // zwlr_screencopy_frame_v1
extern const wl_interface gamma_manager;       // zwlr_gamma_control_manager_v1
extern const wl_interface gamma_control;       // zwlr_gamma_control_v1
extern const wl_interface power_manager;       // zwlr_output_power_manager_v1
extern const wl_interface output_power;        // zwlr_output_power_v1

}  // namespace zdw
