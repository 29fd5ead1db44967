// Paged tables. Turning a page sends the whole table and the command ("f", "p", "n", "l") to the
// server ("table_navigate"); the server answers the table again at the page the command leads to
// ("vTable", to this browser only), and that answer replaces the table of the same id. Without a
// connection the table turns its pages in the browser (render.js).

const BUTTON_OF_COMMAND = { f: 0, p: 1, n: 2, l: 3 };

export class TablePager {
  // renderer: the page renderer (replaceTable); send(message) -> bool.
  constructor(renderer, send) {
    this.renderer = renderer;
    this.send = send;
    // The command last sent for each table id: its button takes the focus again.
    this.pressed = new Map();
  }

  // render.js's tableNavigate action: false when the message could not go out.
  sender() {
    return (table) => {
      const sent = this.send({ event: 'table_navigate', data: table });
      if (sent && typeof table._tableInstanceId === 'string') this.pressed.set(table._tableInstanceId, table.command);
      return sent;
    };
  }

  // A "vTable" answer: shown in place of its table; the focus stays on the pager.
  apply(message) {
    if (!this.renderer.replaceTable(message)) return false;
    const id = message._tableInstanceId;
    const command = this.pressed.get(id);
    this.pressed.delete(id);
    if (command === undefined) return true;
    const box = [...this.renderer.root.querySelectorAll('.pv-table-box')].find((b) => b.dataset.tableId === id);
    if (!box) return true;
    const buttons = [...box.querySelectorAll('.pv-pager button')];
    const pressed = buttons[BUTTON_OF_COMMAND[command]];
    const target = pressed && !pressed.disabled ? pressed : buttons.find((b) => !b.disabled);
    (target || box.querySelector('.pv-table-scroll')).focus();
    return true;
  }
}
