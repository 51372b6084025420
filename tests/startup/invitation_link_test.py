#!/usr/bin/python3
# Under its own display and session bus (tests/support/with-display): the real program runs
# against a local homeserver; the desktop entry written by the install step makes it the handler
# of the application's link scheme, and an invitation link opened with xdg-open reaches the
# running instance (the second start hands it over and ends), whose login screen takes the code.
# The entry names the application's icon, installed in the hicolor theme, and the window carries it.
import os, re, subprocess, sys, tempfile, time

program, devserver, build, source = sys.argv[1:5]
sys.path.insert(0, os.path.join(source, 'tests', 'devserver'))
from devserver_process import DevServer  # noqa: E402

work = tempfile.mkdtemp(prefix='brelo-lien-')
data = os.path.join(work, 'data')
os.makedirs(data)
env = dict(os.environ, HOME=work, XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(work, 'config'),
           G_MESSAGES_DEBUG='', LC_ALL='C.UTF-8')


def fail(message):
    print('FAIL: ' + message)
    sys.exit(1)


# Waits for a condition; the limit only bounds a test that would otherwise hang, and is generous
# because a loaded machine starts the program slowly.
def wait_for(condition, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'], input=b'PASS', env=env,
               stdout=subprocess.DEVNULL, check=True)
subprocess.run(['gnome-keyring-daemon', '--start', '--components=secrets'], env=env, stdout=subprocess.DEVNULL,
               check=True)

with DevServer(devserver, tokens=('sesame',)) as server:
    env['BRELO_HOMESERVER_ADDRESS'] = server.url
    env['BRELO_SERVER_NAME'] = 'localhost'
    apps = os.path.join(data, 'applications')
    subprocess.run(['cmake', '--install', build, '--component', 'desktop-entry', '--prefix', data], env=env,
                   stdout=subprocess.DEVNULL, check=True)
    entry = open(os.path.join(apps, 'fr.levarlette.LeVarlette.desktop')).read()
    if 'MimeType=x-scheme-handler/levarlette;' not in entry or program not in entry:
        fail('desktop entry:\n' + entry)
    # Its icon, named as the entry names it, in the hicolor theme beside it.
    if 'Icon=fr.levarlette.LeVarlette\n' not in entry:
        fail('desktop entry without its icon:\n' + entry)
    icon = os.path.join(data, 'icons', 'hicolor', 'scalable', 'apps', 'fr.levarlette.LeVarlette.svg')
    if not os.path.exists(icon) or '<svg' not in open(icon).read():
        fail('no application icon at ' + icon)
    subprocess.run(['desktop-file-validate', os.path.join(apps, 'fr.levarlette.LeVarlette.desktop')], check=True)
    subprocess.run(['update-desktop-database', apps], env=env, check=True)
    subprocess.run(['xdg-mime', 'default', 'fr.levarlette.LeVarlette.desktop', 'x-scheme-handler/levarlette'],
                   env=env, check=True)
    handler = subprocess.run(['xdg-mime', 'query', 'default', 'x-scheme-handler/levarlette'], env=env,
                             capture_output=True, text=True).stdout.strip()
    if handler != 'fr.levarlette.LeVarlette.desktop':
        fail('scheme handler: %r' % handler)
    print('ok: desktop entry installed and handling levarlette:')

    log = open(os.path.join(work, 'programme.log'), 'w')
    process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    journal = os.path.join(data, 'fr.levarlette.LeVarlette', 'journal.txt')
    try:
        def window_shown():
            tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout
            return any('"Brelo"' in line and '1100x760' in line for line in tree.splitlines())
        if not wait_for(window_shown):
            fail('no Brelo window; log: ' + open(log.name).read())
        print('ok: the program runs')
        # The window carries the application's icon (_NET_WM_ICON: width, height, pixels...).
        tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout
        window = next(line.split()[0] for line in tree.splitlines() if '"Brelo"' in line and '1100x760' in line)
        icon_prop = subprocess.run(['xprop', '-id', window, '_NET_WM_ICON'], capture_output=True, text=True).stdout
        # xprop draws each icon of the list under "Icon (W x H):".
        sizes = [(int(w), int(h)) for w, h in re.findall(r'Icon \((\d+) x (\d+)\)', icon_prop)]
        if not sizes or any(w != h or w < 16 for w, h in sizes):
            fail('the window has no application icon: ' + icon_prop[:200])
        print('ok: the window carries the application icon')

        opened = subprocess.run(['xdg-open', 'levarlette://inscription?bague=sesame'], env=env, timeout=60,
                                capture_output=True, text=True)
        if opened.returncode != 0:
            fail('xdg-open: %s %s' % (opened.stdout, opened.stderr))

        def code_taken():
            return os.path.exists(journal) and "formulaire d'inscription rempli" in open(journal).read()
        if not wait_for(code_taken):
            fail('the running instance did not take the code; journal: %s'
                 % (open(journal).read() if os.path.exists(journal) else '(none)'))
        if 'sesame' in open(journal).read():
            fail('the invitation code reached the log')
        if process.poll() is not None:
            fail('the running instance ended')
        # One instance only: the second start handed the link over and ended (it may still be
        # on its way out when the first one has taken the code).
        def ours(pid):
            try:
                return ('HOME=' + work).encode() in open('/proc/%s/environ' % pid, 'rb').read().split(b'\0')
            except OSError:
                return False

        def running():
            pids = subprocess.run(['pgrep', '-x', 'le_varlette'], capture_output=True, text=True).stdout.split()
            return [p for p in pids if ours(p)]
        if not wait_for(lambda: running() == [str(process.pid)]):
            fail('instances running: %r (the program is %d)' % (running(), process.pid))
        print('ok: the link reached the running instance and filled its registration form')
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
print('PASS')
