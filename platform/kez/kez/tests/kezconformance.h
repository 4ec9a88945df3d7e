/* Conformance checks for the call model's interfaces and slot-based bases. Each takes the GType
 * of an implementation (constructible with g_object_new and no properties) and checks, with
 * GoogleTest assertions, that every public caller reaches its slot with its arguments and
 * hands back the slot's result, that the implementation fills every slot, and that a missing
 * slot stops the process naming it. Call them from a TEST body. */
#pragma once

#include <glib-object.h>

namespace kez::conformance
{

void check_call_agent(GType type);
/* The call agent's signals: names, registration order, types, run-last, and "notify-config"'s
 * first-handler answer (FALSE with no handler). */
void check_call_agent_signals(GType type);
void check_factory(GType type);
void check_provisioning(GType type);
void check_bitrate_adaption(GType type);
void check_bitrate_database(GType type);
void check_initial_bitrate_selector(GType type);
void check_hold_observer(GType type);
void check_connection_listener(GType type);
/* Classes: a subclass's slots (the base's own defaults count as filled). */
void check_connection_manager(GType type);
void check_floor_manager(GType type);
void check_floor_listener(GType type);

} // namespace kez::conformance
