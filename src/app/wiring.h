#pragma once
// Connects the parts of the application that call each other through hooks.
// Called once, before the application starts.
namespace vr {

void wire_application();

}  // namespace vr
