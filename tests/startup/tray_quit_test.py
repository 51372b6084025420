#!/usr/bin/python3
# Under its own display and session bus (tests/support/with-display): the application starts
# to its root view with the vault in the system secret store, registers its tray icon (a
# StatusNotifierItem) with a stand-in tray host and puts its menu on the bus; a primary click
# on the icon (the item's Activate) shows the hidden window again; closing the window hides it
# while a tray host shows the icon; "Quitter" clicked through the menu's D-Bus interface
# (com.canonical.dbusmenu) ends it and removes the temporary folders. On a desktop with no tray
# host at all (no watcher, no XEmbed tray), closing the window ends the program instead.
import ctypes, os, subprocess, sys, tempfile, time, xml.etree.ElementTree as ET
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

host = sys.argv[1]
work = tempfile.mkdtemp(prefix='brelo-tray-')
env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, 'data'), G_MESSAGES_DEBUG='')
os.makedirs(env['XDG_DATA_HOME'])

def fail(message):
    print('FAIL: ' + message)
    sys.exit(1)

# A secret store for the vault's key, unlocked without a prompt.
subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'], input=b'PASS', env=env,
               stdout=subprocess.DEVNULL, check=True)
subprocess.run(['gnome-keyring-daemon', '--start', '--components=secrets'], env=env, stdout=subprocess.DEVNULL,
               check=True)

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
NAME = 'fr.levarlette.LeVarlette'

# A stand-in tray host: the StatusNotifierWatcher that items register with.
registered = []
WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
</interface></node>"""

def on_watcher_call(connection, sender, path, interface, method, params, invocation):
    registered.append((sender, params.unpack()[0]))
    invocation.return_value(None)

watcher_node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
def on_watcher_property(connection, sender, path, interface, name):
    return GLib.Variant('b', True)  # the stand-in host shows the items

bus.register_object('/StatusNotifierWatcher', watcher_node.interfaces[0], on_watcher_call, on_watcher_property,
                    None)
watcher_name = Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
                                              None, None)

def pump(seconds):
    # Lets the stand-in host answer while the test waits.
    end = time.time() + seconds
    context = GLib.MainContext.default()
    while time.time() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)

def wait_for(condition, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        pump(0.05)
    return condition()

xlib = ctypes.CDLL('libX11.so.6')
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

def unmap(window):
    display = xlib.XOpenDisplay(None)
    xlib.XUnmapWindow(display, window)
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)

class ClientMessage(ctypes.Structure):
    # XClientMessageEvent, padded to the size of an XEvent.
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]

xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]

def close(window):
    # What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW.
    display = xlib.XOpenDisplay(None)
    event = ClientMessage(type=33, window=window, format=32,
                          message_type=xlib.XInternAtom(display, b'WM_PROTOCOLS', 0))
    event.data[0] = xlib.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)

def brelo_window():
    tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout
    windows = [line for line in tree.splitlines() if '"Brelo"' in line and '1100x760' in line]
    return int(windows[0].split()[0], 16) if windows else None

def viewable(window):
    info = subprocess.run(['xwininfo', '-id', hex(window)], capture_output=True, text=True).stdout
    return 'IsViewable' in info

def call(path, interface, method, args, reply):
    return bus.call_sync(NAME, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)

def find_menu(path='/'):
    # Walks the application's objects for the one that serves the tray menu.
    try:
        xml = call(path, 'org.freedesktop.DBus.Introspectable', 'Introspect', None, '(s)').unpack()[0]
    except GLib.Error:
        return None
    root = ET.fromstring(xml)
    if any(i.get('name') == 'com.canonical.dbusmenu' for i in root.findall('interface')):
        return path
    for node in root.findall('node'):
        found = find_menu(path.rstrip('/') + '/' + node.get('name'))
        if found:
            return found
    return None

def run(locale, open_label, quit_label):
    env['LC_ALL'] = locale
    del registered[:]
    log = open(os.path.join(work, 'host-%s.log' % locale), 'w')
    process = subprocess.Popen([host], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        menu = None
        for _ in range(200):
            if process.poll() is not None:
                fail('the program ended during start-up: ' + open(log.name).read())
            menu = find_menu()
            if menu:
                break
            pump(0.1)
        if not menu:
            fail('no tray menu on the bus; log: ' + open(log.name).read())
        print('ok: tray menu at ' + menu)

        # The window was prepared: 1100 × 760.
        tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout
        windows = [line for line in tree.splitlines() if '"Brelo"' in line and '1100x760' in line]
        if not windows:
            fail('no 1100x760 window titled Brelo:\n' + tree)
        window = int(windows[0].split()[0], 16)
        print('ok: window of 1100x760')

        # The icon registered with the tray host, as a StatusNotifierItem pointing at its menu.
        if not wait_for(lambda: registered):
            fail('the tray icon did not register with the tray host')
        owner, service = registered[-1]
        props = bus.call_sync(service, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties', 'GetAll',
                              GLib.Variant('(s)', ('org.kde.StatusNotifierItem',)), GLib.VariantType('(a{sv})'),
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        if props.get('Menu') != '/StatusNotifierItem/Menu' or props.get('ItemIsMenu') is not False:
            fail('item properties: %r' % {k: props.get(k) for k in ('Menu', 'ItemIsMenu')})
        if props.get('Status') != 'Active' or props.get('Category') != 'Communications' or props.get('Title') != 'Brelo':
            fail('item properties: %r' % {k: props.get(k) for k in ('Status', 'Category', 'Title')})
        pixmaps = props.get('IconPixmap') or []
        if not pixmaps or len(pixmaps[0][2]) != pixmaps[0][0] * pixmaps[0][1] * 4:
            fail('no icon picture')
        print('ok: tray icon registered as %s with its menu' % service)

        # A primary click on the icon shows the window that was hidden.
        unmap(window)
        if not wait_for(lambda: not viewable(window), 5):
            fail('the window could not be hidden')
        bus.call_sync(service, '/StatusNotifierItem', 'org.kde.StatusNotifierItem', 'Activate',
                      GLib.Variant('(ii)', (10, 10)), None, Gio.DBusCallFlags.NONE, 5000, None)
        if not wait_for(lambda: viewable(window), 10):
            fail('a primary click on the icon did not show the window')
        print('ok: a primary click on the icon shows the window')

        # Closing the window hides it to the tray the host shows; the program goes on.
        close(window)
        if not wait_for(lambda: not viewable(window), 10):
            fail('closing the window did not hide it')
        if process.poll() is not None:
            fail('closing the window ended the program although a tray host shows its icon')
        bus.call_sync(service, '/StatusNotifierItem', 'org.kde.StatusNotifierItem', 'Activate',
                      GLib.Variant('(ii)', (10, 10)), None, Gio.DBusCallFlags.NONE, 5000, None)
        if not wait_for(lambda: viewable(window), 10):
            fail('the icon did not bring the closed window back')
        print('ok: closing hides the window to the tray')

        # The root view is the last thing before the tray: the vault opened and a key is in the store.
        if not os.path.exists(os.path.join(env['XDG_DATA_HOME'], 'fr.levarlette.LeVarlette', 'coffre.json')):
            fail('no vault description written')

        temp = os.path.join(os.environ['XDG_RUNTIME_DIR'], 'fr.levarlette.LeVarlette')
        if (os.stat(temp).st_mode & 0o777) != 0o700:
            fail('the temporary folder is not private')
        os.makedirs(os.path.join(temp, 'missives', 'piece'), exist_ok=True)
        os.makedirs(os.path.join(temp, 'restauration'), exist_ok=True)
        open(os.path.join(temp, 'cle-varlette.pdf'), 'w').write('x')
        os.makedirs(os.path.join(temp, 'colles'), exist_ok=True)

        layout = call(menu, 'com.canonical.dbusmenu', 'GetLayout', GLib.Variant('(iias)', (0, -1, [])), None).unpack()
        items = {}
        for child in layout[1][2]:
            ident, props, _ = child
            items[props.get('label', '')] = ident
            if props.get('type') == 'separator' and props.get('enabled', True):
                fail('the separator is enabled')
        if open_label not in items or quit_label not in items:
            fail('menu items: %r' % items)
        labels = [child[1].get('label', child[1].get('type')) for child in layout[1][2]]
        if labels != [open_label, 'separator', quit_label]:
            fail('menu order: %r' % labels)
        print('ok: menu reads %r' % labels)

        call(menu, 'com.canonical.dbusmenu', 'Event',
             GLib.Variant('(isvu)', (items[quit_label], 'clicked', GLib.Variant('i', 0), 0)), None)
        if not wait_for(lambda: process.poll() is not None, 15):
            fail('the program did not end after "Quitter"')
        status = process.returncode
        if status != 0:
            fail('the program ended with status %d' % status)
        print('ok: "%s" ended the program' % quit_label)
        for gone in ('missives', 'restauration', 'cle-varlette.pdf'):
            if os.path.exists(os.path.join(temp, gone)):
                fail(gone + ' is still there')
        if not os.path.isdir(os.path.join(temp, 'colles')):
            fail('the pasted images went too')
        print('ok: temporary folders removed')
    finally:
        if process.poll() is None:
            process.kill()


def run_without_tray():
    # No watcher on the bus and no XEmbed tray on the display: nothing could show the icon.
    Gio.bus_unown_name(watcher_name)
    pump(0.5)
    env['LC_ALL'] = 'fr_FR.UTF-8'
    log = open(os.path.join(work, 'host-sans-barre.log'), 'w')
    process = subprocess.Popen([host], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for(lambda: brelo_window() and viewable(brelo_window()), 20):
            fail('no window; log: ' + open(log.name).read())
        # Once the tray icon is installed (its item's name on the bus), closing is ours to handle.
        def item_named():
            names = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                  'ListNames', None, GLib.VariantType('(as)'), Gio.DBusCallFlags.NONE, 2000,
                                  None).unpack()[0]
            return any(n.startswith('org.kde.StatusNotifierItem-%d-' % process.pid) for n in names)
        if not wait_for(item_named, 20):
            fail('the tray icon was never installed; log: ' + open(log.name).read())
        close(brelo_window())
        if not wait_for(lambda: process.poll() is not None, 15):
            fail('closing the window without a tray host did not end the program')
        if process.returncode != 0:
            fail('the program ended with status %d' % process.returncode)
        print('ok: without a tray host, closing the window ends the program')
    finally:
        if process.poll() is None:
            process.kill()


try:
    run('fr_FR.UTF-8', 'Ouvrir Brelo', 'Quitter')
    # In English the menu reads its English texts.
    run('C', 'Open Brelo', 'Leave')
    run_without_tray()
finally:
    # The keyring daemon of this bus, found by the name it owns.
    try:
        pid = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                            'GetConnectionUnixProcessID', GLib.Variant('(s)', ('org.freedesktop.secrets',)),
                            GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
        os.kill(pid, 15)
    except (GLib.Error, OSError):
        pass
