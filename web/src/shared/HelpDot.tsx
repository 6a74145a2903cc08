import type { MouseEvent } from 'react';

export default function HelpDot({ ctx, tip }: { ctx: string; tip?: string }) {
  const onClick = (event: MouseEvent<HTMLButtonElement>) => {
    event.stopPropagation();
    event.preventDefault();
    window.location.hash = `/support?ctx=${ctx}`;
  };
  return (
    <button type="button" className="help-dot" title={tip || '不明白这一步？问问托维莫'} onClick={onClick}>
      ?
    </button>
  );
}
