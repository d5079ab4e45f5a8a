"""Independent checks of a database file with Python's sqlite3."""
import sqlite3
import sys

FK = ' ON DELETE NO ACTION ON UPDATE NO ACTION'
ID = '"id" integer NOT NULL PRIMARY KEY'


def child(table, cols):
    return ('CREATE TABLE "%s" ( %s, %s, FOREIGN KEY ("user_id") REFERENCES "user" ("id")%s )'
            % (table, ID, ', '.join(cols), FK))


# sqlite_master keeps the statement without its IF NOT EXISTS.
EXPECTED = {
    'app_settings': 'CREATE TABLE "app_settings" ( "id" integer NOT NULL PRIMARY KEY, '
                    '"registration_code" text, "cycle_registration_code" integer, "password_expiration_days" integer, '
                    '"allowed_failed_login_attempts" integer, "failed_login_lockout_min" integer, '
                    '"log_file_purge_days" integer, "time_sync_address" text )',
    'layout': child('layout', ['"name" text', '"layout" text', '"description" text', '"timestamp" text',
                               '"public" integer', '"user_id" integer']),
    'log_event': child('log_event', ['"kind" integer', '"event" text', '"detail" text', '"timestamp" text',
                                     '"user_id" integer']),
    'pid': child('pid', ['"name" text', '"pid" text', '"description" text', '"timestamp" text',
                         '"public" integer', '"user_id" integer']),
    'recipe': child('recipe', ['"name" text', '"code" text', '"setup" text', '"sandbox_data" text',
                               '"description" text', '"timestamp" text', '"public" integer', '"user_id" integer',
                               '"layout" text']),
    'recordable': child('recordable', ['"device_id" integer', '"user_id" integer', '"name" text',
                                       '"timestamp" integer', '"value" text']),
    'setup': child('setup', ['"name" text', '"setup" text', '"sandbox_data" text', '"description" text',
                             '"timestamp" text', '"public" integer', '"user_id" integer']),
    'user': 'CREATE TABLE "user" ( "id" integer NOT NULL PRIMARY KEY, "created_at" text, '
            '"locked" integer, "username" text, "email" text, "password_hash" text, "password_last_updated" text, '
            '"password_update_requested" integer, "password_update_granted" integer, "failed_login_count" integer, '
            '"failed_login_lockout_start" text, "role" integer )',
    'user_permissions': child('user_permissions', [
        '"can_update_application" integer', '"can_modify_hub_datetime" integer', '"can_delete_recipe_logs" integer',
        '"can_download_recipe_logs" integer', '"can_modify_recipes" integer', '"can_modify_libraries" integer',
        '"user_id" integer']),
    'user_settings': child('user_settings', ['"user_id" integer']),
}
INDEXES = ['idx-recordable-device_id', 'idx-recordable-user_id', 'idx-recordable-name',
           'idx-recordable-timestamp']
CHILDREN = ['layout', 'log_event', 'pid', 'recipe', 'recordable', 'setup', 'user_permissions', 'user_settings']


def check_schema(path, with_indexes):
    con = sqlite3.connect(path)
    rows = con.execute('SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid').fetchall()
    tables = [(n, s) for t, n, _, s in rows if t == 'table']
    indexes = [(n, tn, s) for t, n, tn, s in rows if t == 'index']
    names = [n for n, _ in tables]
    assert names == sorted(EXPECTED), names
    for n, s in tables:
        assert s == EXPECTED[n], (n, s)
    if with_indexes:
        assert [n for n, _, _ in indexes] == INDEXES, indexes
        for n, tn, s in indexes:
            col = n.split('-')[-1]
            assert tn == 'recordable'
            assert s == 'CREATE INDEX "%s" ON "recordable" ("%s")' % (n, col), s
    else:
        assert indexes == [], indexes
    # every other kind of object is absent
    assert all(t in ('table', 'index') for t, _, _, _ in rows)
    print('schema ok')


def check_foreign_keys(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute('PRAGMA foreign_keys = ON')
    con.execute('INSERT INTO user (id, username) VALUES (1, "a")')
    for table in CHILDREN:
        con.execute('INSERT INTO "%s" (user_id) VALUES (NULL)' % table)
        try:
            con.execute('INSERT INTO "%s" (user_id) VALUES (999)' % table)
            raise AssertionError('accepted dangling user_id in ' + table)
        except sqlite3.IntegrityError as e:
            assert 'FOREIGN KEY' in str(e), e
        con.execute('INSERT INTO "%s" (user_id) VALUES (1)' % table)
        try:
            con.execute('DELETE FROM user WHERE id = 1')
            raise AssertionError('deleted a user still referred to by ' + table)
        except sqlite3.IntegrityError:
            pass
        con.execute('DELETE FROM "%s" WHERE user_id = 1' % table)
    con.execute('DELETE FROM user WHERE id = 1')
    print('foreign keys ok')


def make_old(path):
    """A file from before "time_sync_address": app_settings lacks the column."""
    con = sqlite3.connect(path)
    con.execute('CREATE TABLE "app_settings" ( "id" integer NOT NULL PRIMARY KEY, "registration_code" text, '
                '"cycle_registration_code" integer, "password_expiration_days" integer, '
                '"allowed_failed_login_attempts" integer, "failed_login_lockout_min" integer, '
                '"log_file_purge_days" integer )')
    con.execute('INSERT INTO app_settings VALUES (1, "old", 0, 10, 3, 2, 7)')
    con.commit()
    print('made')


def columns(path, table):
    con = sqlite3.connect(path)
    print(','.join(r[1] for r in con.execute('PRAGMA table_info("%s")' % table)))


def sql(path, statement):
    con = sqlite3.connect(path)
    for row in con.execute(statement):
        print('|'.join('' if v is None else str(v) for v in row))


def script(path, statements):
    """Runs the statements and commits them."""
    con = sqlite3.connect(path)
    con.executescript(statements)
    con.commit()
    print('done')


if __name__ == '__main__':
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == 'schema':
        check_schema(path, sys.argv[3] == 'indexes')
    elif cmd == 'fk':
        check_foreign_keys(path)
    elif cmd == 'make_old':
        make_old(path)
    elif cmd == 'columns':
        columns(path, sys.argv[3])
    elif cmd == 'sql':
        sql(path, sys.argv[3])
    elif cmd == 'script':
        script(path, sys.argv[3])
