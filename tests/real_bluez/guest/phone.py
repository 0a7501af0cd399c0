#!/usr/bin/python3
"""The phone app, as the real BlueZ sees it: a GATT peripheral on one adapter
with the Lofthaven service, its shot characteristic (notify) and its status
characteristic (write without response), advertising the service and the name
"Lofthaven".

    phone.py ADAPTER CONTROL_FIFO

It is steered by lines on CONTROL_FIFO:

    shots FIRST COUNT   notify COUNT shots at once, numbered from FIRST
    paced FIRST COUNT   the same, one shot a second, as a golfer plays
    secure              the shot characteristic needs an encrypted link from
                        the next registration on (close and return around it)
    close               the app is closed: advertisement and service gone, the
                        central disconnected
    return              the app is opened again
    still               never re-advertise from now on (the phone lies still)
    lively              re-advertise again while a discovery has not heard it

and reports on stdout, one event a line ("ready", "write <bytes>",
"subscribed", "connected", "disconnected", "shot N", ...), which the scenario
runner waits for. When bluetoothd restarts, the app registers again, as the
real one does when the system's Bluetooth comes back.
"""
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shots  # noqa: E402

# The app's profile, as the phone publishes it.
SERVICE_UUID = '12e61727-b41a-436e-a1a4-bf0a6c7ec7bc'
SHOT_UUID = '12e61728-b41a-436e-a1a4-bf0a6c7ec7bc'
STATUS_UUID = '12e61729-b41a-436e-a1a4-bf0a6c7ec7bc'
NAME = 'Lofthaven'

BLUEZ = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
OBJECTS = 'org.freedesktop.DBus.ObjectManager'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
ADVERTISEMENT = 'org.bluez.LEAdvertisement1'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'

START = time.monotonic()


def event(*words):
    print('[%7.3f]' % (time.monotonic() - START), *words, flush=True)


class NoSuchInterface(dbus.exceptions.DBusException):
    _dbus_error_name = 'org.freedesktop.DBus.Error.InvalidArgs'


class Exported(dbus.service.Object):
    """An object BlueZ reads through Properties.GetAll."""
    interface = ''

    def __init__(self, bus, path):
        self.path = path
        dbus.service.Object.__init__(self, bus, path)

    def properties(self):
        return {}

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface != self.interface:
            raise NoSuchInterface()
        return self.properties()


class Service(Exported):
    interface = SERVICE

    def properties(self):
        return {'UUID': SERVICE_UUID, 'Primary': dbus.Boolean(True)}


class Characteristic(Exported):
    interface = CHARACTERISTIC

    def __init__(self, bus, path, uuid, flags, service, on_write=None):
        Exported.__init__(self, bus, path)
        self.uuid, self.flags, self.service, self.on_write = uuid, flags, service, on_write
        self.value = b''
        self.notifying = False

    def properties(self):
        return {'UUID': self.uuid, 'Service': dbus.ObjectPath(self.service.path),
                'Flags': dbus.Array(self.flags, signature='s'),
                'Value': dbus.Array(self.value, signature='y')}

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(CHARACTERISTIC, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        return dbus.Array(self.value, signature='y')

    @dbus.service.method(CHARACTERISTIC, in_signature='aya{sv}')
    def WriteValue(self, value, options):
        data = bytes(value)
        event('write', data.decode('utf-8', 'replace'), 'type=%s' % options.get('type', '?'))
        if self.on_write:
            self.on_write(data)

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        self.notifying = True
        event('subscribed')

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        self.notifying = False
        event('unsubscribed')

    def notify(self, data):
        self.value = data
        self.PropertiesChanged(CHARACTERISTIC, {'Value': dbus.Array(data, signature='y')}, [])


class Advertisement(Exported):
    interface = ADVERTISEMENT

    def properties(self):
        return {'Type': 'peripheral', 'ServiceUUIDs': dbus.Array([SERVICE_UUID], signature='s'),
                'LocalName': dbus.String(NAME)}

    @dbus.service.method(ADVERTISEMENT)
    def Release(self):
        event('advertisement released')


class App(Exported):
    """The GATT application: BlueZ asks it for its objects."""

    def __init__(self, bus):
        Exported.__init__(self, bus, '/lofthaven')
        self.service = Service(bus, '/lofthaven/service0')
        self.shot = Characteristic(bus, '/lofthaven/service0/shot', SHOT_UUID, ['notify'], self.service)
        self.status = Characteristic(bus, '/lofthaven/service0/status', STATUS_UUID,
                                     ['write-without-response'], self.service)
        self.parts = [self.service, self.shot, self.status]

    @dbus.service.method(OBJECTS, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {part.path: {part.interface: part.properties()} for part in self.parts}


class Phone:
    def __init__(self, bus, adapter_name):
        self.bus = bus
        self.adapter_path = '/org/bluez/' + adapter_name
        self.app = App(bus)
        self.advertisement = Advertisement(bus, '/lofthaven/advertisement0')
        self.open = True          # the app is running
        self.registered = False   # BlueZ holds our service and advertisement
        self.still = False
        self.address = None
        self.centrals = set()     # device paths under our adapter that are connected
        # Other adapters' discoveries: path -> {'on', 'heard', 'round', 'tries'}.
        self.scanners = {}

    def bluez(self, path, interface):
        return dbus.Interface(self.bus.get_object(BLUEZ, path), interface)

    # Registration, as the app does on launch and whenever Bluetooth comes back.
    def register(self):
        adapter = self.bluez(self.adapter_path, PROPS)
        if not adapter.Get(ADAPTER, 'Powered'):
            adapter.Set(ADAPTER, 'Powered', dbus.Boolean(True))
        self.address = str(adapter.Get(ADAPTER, 'Address'))
        pending = {'left': 2}

        def done(what):
            def reply(*_):
                event('registered', what)
                pending['left'] -= 1
                if pending['left'] == 0:
                    self.registered = True
                    event('ready', self.address)
                    self.look_again()
            return reply

        def failed(what):
            return lambda error: event('register failed', what, error.get_dbus_name())

        self.bluez(self.adapter_path, 'org.bluez.GattManager1').RegisterApplication(
            self.app.path, {}, reply_handler=done('service'), error_handler=failed('service'))
        self.bluez(self.adapter_path, 'org.bluez.LEAdvertisingManager1').RegisterAdvertisement(
            self.advertisement.path, {}, reply_handler=done('advertisement'), error_handler=failed('advertisement'))

    def unregister(self):
        self.registered = False
        quiet = {'reply_handler': lambda *_: None, 'error_handler': lambda *_: None}
        self.bluez(self.adapter_path, 'org.bluez.LEAdvertisingManager1').UnregisterAdvertisement(
            self.advertisement.path, **quiet)
        self.bluez(self.adapter_path, 'org.bluez.GattManager1').UnregisterApplication(self.app.path, **quiet)
        for device in list(self.centrals):
            self.bluez(device, DEVICE).Disconnect(**quiet)

    # The emulated controllers report an advertiser once, when scanning or
    # advertising is switched on, not at intervals as a radio would. A report
    # that reaches a central before its discovery is up is lost. So while
    # another adapter discovers and has not heard us, the advertisement is
    # registered again, which makes the emulator report it again. Never once
    # heard, nor while connected, nor while lying still: re-advertising while a
    # central connects can leave its connection hanging.
    def readvertise(self):
        event('re-advertising')
        manager = self.bluez(self.adapter_path, 'org.bluez.LEAdvertisingManager1')

        def again(*_):
            if self.open and not self.centrals:
                manager.RegisterAdvertisement(self.advertisement.path, {}, reply_handler=lambda: None,
                                              error_handler=lambda e: event('re-register failed', e))
        manager.UnregisterAdvertisement(self.advertisement.path, reply_handler=again, error_handler=again)

    def check(self, scanner, round_):
        state = self.scanners.get(scanner)
        if (not state or state['round'] != round_ or not state['on'] or state['heard'] or self.centrals
                or not self.registered or not self.open or self.still):
            return False
        state['tries'] += 1
        if state['tries'] > 20:
            event('gave up re-advertising to', scanner.rsplit('/', 1)[-1])
            return False
        self.readvertise()
        GLib.timeout_add(3000, self.check, scanner, round_)
        return False

    def watch(self, scanner):
        state = self.scanners[scanner]
        state['heard'] = False
        state['tries'] = 0
        state['round'] += 1
        GLib.timeout_add(1500, self.check, scanner, state['round'])

    def look_again(self):
        for scanner, state in self.scanners.items():
            if state['on']:
                self.watch(scanner)

    def heard(self, device_path, uuids=None):
        scanner, _, name = device_path.rpartition('/')
        if not self.address or scanner not in self.scanners:
            return
        if name != 'dev_' + self.address.replace(':', '_'):
            # At a private address the scanner knows us under another name;
            # the service we advertise tells it is us.
            if uuids is None:
                try:
                    uuids = self.bluez(device_path, PROPS).Get(DEVICE, 'UUIDs')
                except dbus.exceptions.DBusException:
                    return
            if SERVICE_UUID not in [str(uuid) for uuid in uuids]:
                return
        if not self.scanners[scanner]['heard']:
            self.scanners[scanner]['heard'] = True
            event('heard by', scanner.rsplit('/', 1)[-1])

    def on_properties(self, interface, changed, invalidated, path=None):
        if interface == ADAPTER and path != self.adapter_path and 'Discovering' in changed:
            state = self.scanners.setdefault(path, {'on': False, 'heard': False, 'round': 0, 'tries': 0})
            state['on'] = bool(changed['Discovering'])
            if state['on']:
                self.watch(path)
        elif interface == DEVICE and path.startswith(self.adapter_path + '/') and 'Connected' in changed:
            self.connected(path, bool(changed['Connected']))
        elif interface == DEVICE and 'RSSI' in changed:
            self.heard(path)

    def on_added(self, path, interfaces):
        device = interfaces.get(DEVICE)
        if device is None:
            return
        if path.startswith(self.adapter_path + '/'):
            if device.get('Connected'):
                self.connected(path, True)
        elif 'RSSI' in device:
            self.heard(path, device.get('UUIDs', []))

    def connected(self, path, up):
        if up and path not in self.centrals:
            self.centrals.add(path)
            event('connected', path.rsplit('/', 1)[-1])
        elif not up and path in self.centrals:
            self.centrals.discard(path)
            event('disconnected', path.rsplit('/', 1)[-1])

    def on_owner(self, owner):
        if not owner:
            event('bluez gone')
            self.registered = False
            self.centrals.clear()
            self.scanners.clear()
        else:
            event('bluez up')
            if self.open:
                # bluetoothd answers on the bus a moment before its adapters are there.
                GLib.timeout_add(500, self.register_when_ready)

    def register_when_ready(self):
        try:
            self.register()
        except dbus.exceptions.DBusException as error:
            # Not there yet, or still powering up ("Busy"): try again shortly.
            event('not registered yet:', error.get_dbus_name())
            return True
        return False

    # Control.
    def command(self, line):
        words = line.split()
        if not words:
            return
        event('command', line.strip())
        if words[0] == 'shots':
            first, count = int(words[1]), int(words[2])
            if not self.app.shot.notifying:
                event('shots dropped: nobody subscribed')
                return
            for number in range(first, first + count):
                self.app.shot.notify(shots.payload(number))
                event('shot', number)
        elif words[0] == 'paced':
            first, count = int(words[1]), int(words[2])

            def one(number):
                if not self.app.shot.notifying:
                    event('shot dropped: nobody subscribed', number)
                elif number < first + count:
                    self.app.shot.notify(shots.payload(number))
                    event('shot', number)
                    GLib.timeout_add(1000, one, number + 1)
                return False
            one(first)
        elif words[0] == 'secure':
            # Subscribing then takes an encrypted link: the central's
            # bluetoothd raises the link's security, with the keys of an
            # earlier pairing.
            self.app.shot.flags = ['encrypt-notify']
            event('secure')
        elif words[0] == 'close':
            self.open = False
            self.unregister()
            event('closed')
        elif words[0] == 'return':
            if self.open:
                event('already open')
                return
            self.open = True
            GLib.idle_add(self.register_when_ready)
            event('returned')
        elif words[0] == 'still':
            self.still = True
        elif words[0] == 'lively':
            self.still = False
        else:
            event('unknown command', line.strip())


def main():
    adapter_name, control = sys.argv[1:3]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    phone = Phone(bus, adapter_name)
    bus.add_signal_receiver(phone.on_properties, 'PropertiesChanged', PROPS, BLUEZ, path_keyword='path')
    bus.add_signal_receiver(phone.on_added, 'InterfacesAdded', OBJECTS, BLUEZ)
    bus.watch_name_owner(BLUEZ, phone.on_owner)

    # Opened read-write so the FIFO never reports end-of-file between writers.
    fd = os.open(control, os.O_RDWR | os.O_NONBLOCK)
    pending = {'text': b''}

    def on_control(_fd, _condition):
        pending['text'] += os.read(fd, 4096)
        while b'\n' in pending['text']:
            line, _, pending['text'] = pending['text'].partition(b'\n')
            try:
                phone.command(line.decode())
            except Exception as error:  # keep the phone alive for the next scenario
                event('command failed', repr(error))
        return True

    GLib.io_add_watch(fd, GLib.IO_IN, on_control)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
