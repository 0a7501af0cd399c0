#!/usr/bin/python3
"""The golfer pairs the phone with the computer in the system's Bluetooth
settings, before the bridge ever runs: a discovery on ADAPTER for the app's
service, then Device1.Pair, with an agent that accepts, as the golfer taps
"Pair" on both screens. bluetoothd has one default agent for all its
adapters, so this one answers the phone's side too.

    pair.py ADAPTER SECONDS

Prints "paired ADDRESS TYPE" and ends with status 0 when the device is paired
and bonded; says why not otherwise. The link is let go at the end, as the
settings window does when it is closed.

A phone at a private address is found under that address; once paired, its
identity key makes bluetoothd move it to its identity address, a device object
of its own, and the answer to Pair on the first one may never come. So
either is taken: the answer, or a device of the adapter's becoming paired and
bonded.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from phone import SERVICE_UUID

BLUEZ = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
DEVICE = 'org.bluez.Device1'
AGENT_PATH = '/lofthaven/pairing_agent'


class Agent(dbus.service.Object):
    """Accepts every request, as a golfer who means to pair does."""

    def note(self, *words):
        print('agent:', *words, flush=True)

    @dbus.service.method('org.bluez.Agent1')
    def Release(self):
        self.note('released')

    @dbus.service.method('org.bluez.Agent1', in_signature='os')
    def AuthorizeService(self, device, uuid):
        self.note('service authorized', device, uuid)

    @dbus.service.method('org.bluez.Agent1', in_signature='o', out_signature='u')
    def RequestPasskey(self, device):
        self.note('passkey asked', device)
        return dbus.UInt32(0)

    @dbus.service.method('org.bluez.Agent1', in_signature='ouq')
    def DisplayPasskey(self, device, passkey, entered):
        self.note('passkey shown', device, passkey)

    @dbus.service.method('org.bluez.Agent1', in_signature='ou')
    def RequestConfirmation(self, device, passkey):
        self.note('confirmed', device, '%06d' % passkey)

    @dbus.service.method('org.bluez.Agent1', in_signature='o')
    def RequestAuthorization(self, device):
        self.note('authorized', device)

    @dbus.service.method('org.bluez.Agent1')
    def Cancel(self):
        self.note('cancelled')


def main():
    adapter_name, seconds = sys.argv[1], int(sys.argv[2])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    adapter_path = '/org/bluez/' + adapter_name
    Agent(bus, AGENT_PATH)
    manager = dbus.Interface(bus.get_object(BLUEZ, '/org/bluez'), 'org.bluez.AgentManager1')
    manager.RegisterAgent(AGENT_PATH, 'NoInputNoOutput')
    manager.RequestDefaultAgent(AGENT_PATH)
    adapter = dbus.Interface(bus.get_object(BLUEZ, adapter_path), 'org.bluez.Adapter1')
    loop = GLib.MainLoop()
    outcome = {'problem': 'the phone was not found in %d s' % seconds, 'device': None, 'done': False}

    def finish(problem):
        if problem and outcome['done']:
            return  # the device is paired already; a late error on the first object changes nothing
        outcome['problem'] = problem
        loop.quit()

    def bonded(path):
        try:
            info = dbus.Interface(bus.get_object(BLUEZ, path), PROPS).GetAll(DEVICE)
        except dbus.exceptions.DBusException:
            return None  # moved to the identity address meanwhile
        return info if info.get('Paired') and info.get('Bonded') else None

    def any_bonded():
        objects = dbus.Interface(bus.get_object(BLUEZ, '/'), 'org.freedesktop.DBus.ObjectManager').GetManagedObjects()
        for path, interfaces in objects.items():
            info = interfaces.get(DEVICE)
            if (info and path.startswith(adapter_path + '/') and info.get('Paired') and info.get('Bonded')
                    and SERVICE_UUID in [str(uuid) for uuid in info.get('UUIDs', [])]):
                return path
        return None

    def paired(path=None):
        if outcome['done']:
            return
        path = path or (outcome['device'] if bonded(outcome['device']) else any_bonded()) or outcome['device']
        info = bonded(path)
        if not info:
            finish('Pair answered, but %s is not paired and bonded' % path)
            return
        outcome['done'] = True
        device = bus.get_object(BLUEZ, path)
        dbus.Interface(device, PROPS).Set(DEVICE, 'Trusted', dbus.Boolean(True))
        print('paired', info['Address'], info['AddressType'], flush=True)
        dbus.Interface(device, DEVICE).Disconnect(reply_handler=lambda: finish(''),
                                                  error_handler=lambda e: finish(''))

    def found(path):
        if outcome['device'] or not path.startswith(adapter_path + '/'):
            return
        info = dbus.Interface(bus.get_object(BLUEZ, path), PROPS).GetAll(DEVICE)
        if SERVICE_UUID not in [str(uuid) for uuid in info.get('UUIDs', [])] or 'RSSI' not in info:
            return
        outcome['device'] = path
        outcome['problem'] = 'no answer to Pair in %d s' % seconds
        print('found', info['Address'], info['AddressType'], flush=True)
        adapter.StopDiscovery(reply_handler=lambda: None, error_handler=lambda e: None)
        dbus.Interface(bus.get_object(BLUEZ, path), DEVICE).Pair(
            timeout=seconds, reply_handler=lambda: paired(),
            error_handler=lambda e: finish('Pair failed: %s %s' % (e.get_dbus_name(), e.get_dbus_message())))

    def on_added(path, interfaces):
        if DEVICE in interfaces:
            found(path)

    def on_properties(interface, changed, invalidated, path=None):
        if interface != DEVICE:
            return
        if 'RSSI' in changed:
            found(path)
        if outcome['device'] and path.startswith(adapter_path + '/') and ('Paired' in changed or 'Bonded' in changed):
            if bonded(path):
                paired(path)

    bus.add_signal_receiver(on_added, 'InterfacesAdded', 'org.freedesktop.DBus.ObjectManager', BLUEZ)
    bus.add_signal_receiver(on_properties, 'PropertiesChanged', PROPS, BLUEZ, path_keyword='path')
    adapter.SetDiscoveryFilter({'UUIDs': dbus.Array([SERVICE_UUID], signature='s'), 'Transport': 'le'})
    adapter.StartDiscovery()
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    if outcome['problem']:
        print('not paired:', outcome['problem'], flush=True)
        sys.exit(1)


if __name__ == '__main__':
    main()
