// The wlroots protocols the Wayland helper speaks: each interface's name,
// version, and the signatures of its requests and events in their order on
// the wire. Written from the protocols' published definitions.
//
// Signature letters: i int, u uint, o object, n new id, h file descriptor;
// a number first is the version that brought the message.

#include "protocols.hpp"

namespace zdw {


static const wl_interface* no_types[8] = {};


// zwlr_screencopy_manager_v1 requests
static const wl_interface* capture_output_types[] = {&screencopy_frame, nullptr, &wl_output_interface};
static const wl_interface* capture_region_types[] = {&screencopy_frame, nullptr, &wl_output_interface, nullptr,
                                                     nullptr,           nullptr, nullptr};
static const wl_message screencopy_manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_region_types},
    {"destroy", "", no_types},
};
const wl_interface screencopy_manager = {"zwlr_screencopy_manager_v1", 3, 3, screencopy_manager_requests,
                                                0, nullptr};

// zwlr_screencopy_frame_v1
static const wl_interface* buffer_types[] = {&wl_buffer_interface};
static const wl_message screencopy_frame_requests[] = {
    {"copy", "o", buffer_types},
    {"destroy", "", no_types},
    {"copy_with_damage", "2o", buffer_types},
};
static const wl_message screencopy_frame_events[] = {
    {"buffer", "uuuu", no_types},         // format, width, height, stride
    {"flags", "u", no_types},             // flags (1: y inverted)
    {"ready", "uuu", no_types},           // tv_sec_hi, tv_sec_lo, tv_nsec
    {"failed", "", no_types},
    {"damage", "2uuuu", no_types},        // x, y, width, height
    {"linux_dmabuf", "3uuu", no_types},   // format, width, height
    {"buffer_done", "3", no_types},
};
const wl_interface screencopy_frame = {"zwlr_screencopy_frame_v1", 3, 3, screencopy_frame_requests,
                                              7, screencopy_frame_events};

// zwlr_gamma_control_manager_v1
static const wl_interface* get_gamma_types[] = {&gamma_control, &wl_output_interface};
static const wl_message gamma_manager_requests[] = {
    {"get_gamma_control", "no", get_gamma_types},
    {"destroy", "", no_types},
};
const wl_interface gamma_manager = {"zwlr_gamma_control_manager_v1", 1, 2, gamma_manager_requests, 0,
                                           nullptr};

// zwlr_gamma_control_v1
static const wl_message gamma_control_requests[] = {
    {"set_gamma", "h", no_types},  // a file of the three ramps, 16 bits a step
    {"destroy", "", no_types},
};
static const wl_message gamma_control_events[] = {
    {"gamma_size", "u", no_types},
    {"failed", "", no_types},
};
const wl_interface gamma_control = {"zwlr_gamma_control_v1", 1, 2, gamma_control_requests, 2,
                                           gamma_control_events};

// zwlr_output_power_manager_v1
static const wl_interface* get_power_types[] = {&output_power, &wl_output_interface};
static const wl_message power_manager_requests[] = {
    {"get_output_power", "no", get_power_types},
    {"destroy", "", no_types},
};
const wl_interface power_manager = {"zwlr_output_power_manager_v1", 1, 2, power_manager_requests, 0,
                                           nullptr};

// zwlr_output_power_v1 (mode: 0 off, 1 on)
static const wl_message output_power_requests[] = {
    {"set_mode", "u", no_types},
    {"destroy", "", no_types},
};
static const wl_message output_power_events[] = {
    {"mode", "u", no_types},
    {"failed", "", no_types},
};
const wl_interface output_power = {"zwlr_output_power_v1", 1, 2, output_power_requests, 2,
                                          output_power_events};

}  // namespace zdw
